/*
 * Connects the library to the engine at load time and passes the engine's level callbacks on to
 * the library. The library's entry function stores its callbacks through InitObject in one static
 * record; init() then checks the engine's age, loads its functions and fills in the initialization
 * record. Afterwards the engine calls initialize_level and deinitialize_level, which read the same
 * static record. There is only one such record, so constructing a second InitObject discards what
 * the first one stored.
 */
#include "godot/binding.h"

#include <cstdio>
#include <cstring>

#include "godot/class_db.h"
#include "godot/defs.h"
#include "godot/interface.h"

namespace godot {
namespace {

struct InitData {
  GDExtensionBinding::Callback initializer = nullptr;
  GDExtensionBinding::Callback terminator = nullptr;
  ModuleInitializationLevel minimum_level = MODULE_INITIALIZATION_LEVEL_CORE;
};

// Static because the engine calls back long after the entry function and its InitObject are gone.
InitData& init_data() {
  static InitData data;
  return data;
}

// An engine of the 4.0 series hands over a record that starts with its version where later
// engines hand over a function; the two leading words tell them apart.
bool is_legacy_interface(GDExtensionInterfaceGetProcAddress p_get_proc_address) {
  // Copies the first eight bytes behind the pointer without calling it. A 4.0 record starts with
  // major 4 and minor 0; otherwise the bytes are the start of a function.
  uint32_t words[2];
  std::memcpy(words, reinterpret_cast<const void*>(p_get_proc_address), sizeof(words));
  return words[0] == 4 && words[1] == 0;
}

// The first differing part decides. If the constants were 4.1.2, engine 4.2.0 would pass on its
// minor number and 4.1.1 would fail on its patch.
bool engine_is_recent_enough(const GDExtensionGodotVersion& v) {
  if (v.major != kGodotVersionMajor) return v.major > kGodotVersionMajor;
  if (v.minor != kGodotVersionMinor) return v.minor > kGodotVersionMinor;
  return v.patch >= kGodotVersionPatch;
}

}  // namespace

const char* to_string(ModuleInitializationLevel p_level) {
  switch (p_level) {
    case MODULE_INITIALIZATION_LEVEL_CORE:
      return "core";
    case MODULE_INITIALIZATION_LEVEL_SERVERS:
      return "servers";
    case MODULE_INITIALIZATION_LEVEL_SCENE:
      return "scene";
    case MODULE_INITIALIZATION_LEVEL_EDITOR:
      return "editor";
    // Listed instead of a default, so compilers can warn when a new level is not handled.
    case MODULE_INITIALIZATION_LEVEL_MAX:
      break;
  }
  return "unknown";
}

GDExtensionBinding::InitObject::InitObject(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                           GDExtensionClassLibraryPtr p_library,
                                           GDExtensionInitialization* r_initialization)
    : get_proc_address_(p_get_proc_address), library_(p_library), initialization_(r_initialization) {
  // Clears anything left from an earlier load.
  init_data() = InitData();
}

void GDExtensionBinding::InitObject::register_initializer(Callback p_init) const { init_data().initializer = p_init; }

void GDExtensionBinding::InitObject::register_terminator(Callback p_terminate) const {
  init_data().terminator = p_terminate;
}

void GDExtensionBinding::InitObject::set_minimum_library_initialization_level(ModuleInitializationLevel p_level) const {
  init_data().minimum_level = p_level;
}

GDExtensionBool GDExtensionBinding::InitObject::init() const {
  return GDExtensionBinding::init(get_proc_address_, library_, initialization_);
}

GDExtensionBool GDExtensionBinding::init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                         GDExtensionClassLibraryPtr p_library,
                                         GDExtensionInitialization* r_initialization) {
  // Must come first, since the legacy test reads memory through this pointer.
  if (p_get_proc_address == nullptr || r_initialization == nullptr) return false;
  if (is_legacy_interface(p_get_proc_address)) {
    // Here the pointer is the record itself, so calling it would run data as code.
    const auto* legacy = reinterpret_cast<const GDExtensionLegacyInterface*>(p_get_proc_address);
    legacy->print_error_with_message("Method/function failed. Returning: false",
                                     "Cannot load a GDExtension built for Godot 4.1+ in Godot 4.0.", __func__, __FILE__,
                                     __LINE__, false);
    return false;
  }
  // The version is checked before load_interface, so an old engine gets the message about its
  // version and not one about a missing function.
  auto get_version = reinterpret_cast<GDExtensionInterfaceGetGodotVersion>(p_get_proc_address("get_godot_version"));
  if (get_version == nullptr) {
    std::fprintf(stderr, "ERROR: Unable to load GDExtension interface function get_godot_version()\n");
    return false;
  }
  GDExtensionGodotVersion version{};
  get_version(&version);
  if (!engine_is_recent_enough(version)) {
    char message[160];
    std::snprintf(message, sizeof(message),
                  "Cannot load a GDExtension built for Godot %u.%u.%u using an older version of Godot (%u.%u.%u).",
                  kGodotVersionMajor, kGodotVersionMinor, kGodotVersionPatch, version.major, version.minor,
                  version.patch);
    // load_interface has not run yet, so the one function print_error needs is fetched by hand.
    internal::gdextension_interface.print_error_with_message =
        reinterpret_cast<GDExtensionInterfacePrintWithMessage>(p_get_proc_address("print_error_with_message"));
    internal::print_error(message, __func__, __FILE__, __LINE__);
    return false;
  }
  if (!internal::load_interface(p_get_proc_address)) return false;
  internal::library = p_library;
  r_initialization->minimum_initialization_level =
      static_cast<GDExtensionInitializationLevel>(init_data().minimum_level);
  r_initialization->userdata = nullptr;
  r_initialization->initialize = &initialize_level;
  r_initialization->deinitialize = &deinitialize_level;
  return true;
}

void GDExtensionBinding::initialize_level(void*, GDExtensionInitializationLevel p_level) {
  // ClassDB goes first here and last in deinitialize_level, so both library callbacks run while it
  // is set up for the level.
  ClassDB::initialize(p_level);
  if (init_data().initializer != nullptr) init_data().initializer(static_cast<ModuleInitializationLevel>(p_level));
}

void GDExtensionBinding::deinitialize_level(void*, GDExtensionInitializationLevel p_level) {
  if (init_data().terminator != nullptr) init_data().terminator(static_cast<ModuleInitializationLevel>(p_level));
  ClassDB::deinitialize(p_level);
}

}  // namespace godot
