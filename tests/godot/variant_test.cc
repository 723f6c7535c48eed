/*
 * Checks the engine model's value types by themselves: strings, variants, dictionaries and arrays
 * are built and compared directly, with no engine created and no extension loaded. The tests share
 * no state and can run in any order. Together they pin down how text is decoded and printed, how
 * values convert between types, and when a copy is independent of its source.
 */
#include <gtest/gtest.h>

#include "godot/godot.h"
#include "printers.h"

namespace {

using namespace godot;

TEST(GodotString, CountsCharactersAndRepairsInvalidUtf8) {
  String s = String::utf8("h\xC3\xA9llo \xE2\x82\xAC");  // é and €: 2 and 3 bytes
  // Seven characters: five of one byte, é and €. In UTF-8 that makes 5 + 2 + 3 = 10 bytes.
  EXPECT_EQ(s.length(), 7);
  EXPECT_EQ(s.utf8().length(), 10);
  EXPECT_STREQ(s.utf8().get_data(), "h\xC3\xA9llo \xE2\x82\xAC");

  // A stray continuation byte, a truncated sequence and an overlong form each become U+FFFD.
  String bad = String::utf8(
      "a\x80"
      "b\xE2\x82"
      "c\xC0\xAF",
      8);
  // The replacement is made per byte: one for 0x80, two for E2 82 and two for C0 AF. The literals
  // are split because a hex escape would otherwise swallow a following letter such as b.
  EXPECT_STREQ(bad.utf8().get_data(),
               "a\xEF\xBF\xBD"
               "b\xEF\xBF\xBD\xEF\xBF\xBD"
               "c\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(String::utf8("abc", 2), "ab");
  EXPECT_EQ(String("[CorvanePeer] Server started on port ") + String::num_int64(7000),
            "[CorvanePeer] Server started on port 7000");
}

TEST(GodotVariant, StringifiesAsTheEnginePrints) {
  struct Case {
    Variant value;
    const char* text;
  } cases[] = {
      {Variant(), "<null>"},
      {true, "true"},
      {-42, "-42"},
      {2.0, "2.0"},
      {0.25, "0.25"},
      {"text", "text"},
      {Array::make(1, "a", false), "[1, \"a\", false]"},
      {Dictionary(), "{ }"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.value.stringify(), c.text) << c.text;

  PackedByteArray bytes;
  bytes.push_back(1);
  bytes.push_back(255);
  EXPECT_EQ(Variant(bytes).stringify(), "[1, 255]");
  Dictionary d;
  // Inserted as b, then a, so sorted output would fail the comparison below.
  d["b"] = 1;
  d["a"] = Array::make(2);
  EXPECT_EQ(Variant(d).stringify(), "{ \"b\": 1, \"a\": [2] }");
}

TEST(GodotVariant, ConvertsLenientlyAndChecksStrictly) {
  EXPECT_EQ(int64_t(Variant(3.9)), 3);
  EXPECT_EQ(int64_t(Variant(1e300)), INT64_MAX);  // clamped, never undefined
  EXPECT_EQ(double(Variant(int64_t(5))), 5.0);
  EXPECT_EQ(String(Variant(12)), "12");
  // Text that is not a number converts to 0 here, although the strict table below refuses String
  // to int.
  EXPECT_EQ(int64_t(Variant("x")), 0);
  // Int and float compare by value, but a bool never equals a number, not even 1.
  EXPECT_TRUE(Variant(int64_t(1)) == Variant(1.0));
  EXPECT_FALSE(Variant(int64_t(1)) == Variant(true));
  EXPECT_EQ(Variant(MultiplayerPeer::TRANSFER_MODE_UNRELIABLE).get_type(), Variant::INT);

  PackedByteArray from_array = Variant(Array::make(1, 2, 300));
  ASSERT_EQ(from_array.size(), 3);
  // Each element keeps only its low eight bits, so 300 becomes 44.
  EXPECT_EQ(from_array[2], 300 & 0xFF);

  struct Strict {
    Variant::Type from, to;
    bool ok;
  } strict[] = {
      {Variant::INT, Variant::FLOAT, true},
      {Variant::FLOAT, Variant::INT, true},
      {Variant::BOOL, Variant::INT, true},
      {Variant::STRING, Variant::INT, false},
      {Variant::NIL, Variant::OBJECT, true},
      {Variant::INT, Variant::OBJECT, false},
      {Variant::ARRAY, Variant::PACKED_BYTE_ARRAY, true},
      {Variant::DICTIONARY, Variant::ARRAY, false},
  };
  for (const Strict& s : strict) {
    EXPECT_EQ(Variant::can_convert_strict(s.from, s.to), s.ok)
        << Variant::get_type_name(s.from) << " -> " << Variant::get_type_name(s.to);
  }
}

TEST(GodotDictionary, KeepsInsertionOrderAndTypedKeys) {
  Dictionary d;
  d["z"] = 1;
  d["a"] = 2;
  d[int64_t(1)] = "int";
  d[1.0] = "float";  // a different key from 1
  d["z"] = 3;        // assignment keeps the position
  // Five assignments leave four keys, because the second write to "z" replaces its value.
  ASSERT_EQ(d.size(), 4);
  Array keys = d.keys();
  EXPECT_EQ(String(keys[0]), "z");
  EXPECT_EQ(String(keys[1]), "a");
  EXPECT_EQ(int64_t(d["z"]), 3);
  EXPECT_EQ(String(d[1.0]), "float");
  EXPECT_TRUE(d.erase("a"));
  EXPECT_FALSE(d.erase("a"));
  EXPECT_FALSE(d.has("a"));
  EXPECT_EQ(d.get("missing", 9), Variant(9));

  // The const reference selects the reading operator[], since the other one adds missing keys on
  // assignment.
  const Dictionary& cd = d;
  EXPECT_EQ(cd["missing"].get_type(), Variant::NIL);
  EXPECT_FALSE(cd.has("missing"));  // reading does not insert

  // Holds what d has left after the erase, added in the opposite order: equality ignores order,
  // though keys() follows it.
  Dictionary reordered;
  reordered[1.0] = "float";
  reordered[int64_t(1)] = "int";
  reordered["z"] = 3;
  EXPECT_TRUE(d == reordered);
}

TEST(GodotContainers, HaveValueSemantics) {
  PackedByteArray a;
  ASSERT_EQ(a.resize(4), OK);
  EXPECT_EQ(a.resize(-1), ERR_INVALID_PARAMETER);
  for (int i = 0; i < 4; i++) a.ptrw()[i] = static_cast<uint8_t>(i);
  PackedByteArray b = a;
  b[0] = 9;
  EXPECT_EQ(a[0], 0);
  EXPECT_NE(a, b);

  Array outer = Array::make(Array::make(1));
  Array copy = outer;
  // Changing an element taken out of an array does not reach the array, so inner is stored back
  // into copy; outer keeps its one element.
  Array inner = copy[0];
  inner.push_back(2);
  copy[0] = inner;
  EXPECT_EQ(Array(outer[0]).size(), 1);
  EXPECT_EQ(Array(copy[0]).size(), 2);
}

}  // namespace
