// The same extension, linked into the test program and registered from its entry function.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_extension.h"
#include "godot/host/engine.h"
#include "printers.h"

namespace {

using namespace godot;
using godot::host::Engine;
using godot::host::Handle;

TEST(HostInProcess, LoadsFromAnEntryFunction) {
  Engine engine;
  ASSERT_EQ(engine.load_entry(&fake_extension_init), OK);
  Handle node = engine.instantiate("FakeNode");
  EXPECT_EQ(node.call("add", 40, 2), Variant(42));
  // The instance is the library's own object.
  auto* fake_node = Object::cast_to<fake::FakeNode>(node.object());
  ASSERT_NE(fake_node, nullptr);
  EXPECT_EQ(fake_node->add(1, 1), 2);
  EXPECT_EQ(fake_node->get_class(), "FakeNode");
  EXPECT_TRUE(fake_node->is_class("Node"));
  // A method callable made in the library is called by name through the engine.
  EXPECT_EQ(Callable(fake_node, "add").callv(Array::make(20, 3)), Variant(23));
  engine.unload();
  EXPECT_FALSE(engine.class_exists("FakeNode"));
}

TEST(HostInProcess, RefusesAnOlderEngineAndLoadsAgainAfterwards) {
  {
    Engine engine;
    engine.set_version(4, 5, 0);
    EXPECT_EQ(engine.load_entry(&fake_extension_init, "fake_extension_init"), ERR_CANT_CREATE);
    EXPECT_THAT(engine.errors(), ::testing::Contains("Cannot load a GDExtension built for Godot 4.6.0 using an older "
                                                     "version of Godot (4.5.0)."));
  }
  Engine engine;
  ASSERT_EQ(engine.load_entry(&fake_extension_init), OK);
  EXPECT_TRUE(engine.class_exists("FakePeer"));
}

TEST(HostInProcess, ObjectsMadeByTheLibraryReachTheEngine) {
  Engine engine;
  ASSERT_EQ(engine.load_entry(&fake_extension_init), OK);
  size_t before = engine.object_count();
  {
    Ref<fake::FakePeer> peer;
    peer.instantiate();
    ASSERT_TRUE(peer.is_valid());
    EXPECT_EQ(engine.object_count(), before + 1);
    EXPECT_EQ(peer->get_class(), "FakePeer");
    Handle handle = engine.handle_of(peer.ptr());
    EXPECT_EQ(handle.call("get_reference_count"), Variant(2));
  }
  EXPECT_EQ(engine.object_count(), before);  // the last Ref freed it through the engine
}

}  // namespace
