#pragma once

#include "godot/gdextension_interface.h"

namespace godot {

enum ModuleInitializationLevel {
  MODULE_INITIALIZATION_LEVEL_CORE = GDEXTENSION_INITIALIZATION_CORE,
  MODULE_INITIALIZATION_LEVEL_SERVERS = GDEXTENSION_INITIALIZATION_SERVERS,
  MODULE_INITIALIZATION_LEVEL_SCENE = GDEXTENSION_INITIALIZATION_SCENE,
  MODULE_INITIALIZATION_LEVEL_EDITOR = GDEXTENSION_INITIALIZATION_EDITOR,
  MODULE_INITIALIZATION_LEVEL_MAX
};

const char* to_string(ModuleInitializationLevel p_level);

// Sets the binding up from the library's entry function:
//
//   extern "C" GDExtensionBool GDE_EXPORT my_library_init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
//                                                         GDExtensionClassLibraryPtr p_library,
//                                                         GDExtensionInitialization* r_initialization) {
//     godot::GDExtensionBinding::InitObject init_obj(p_get_proc_address, p_library, r_initialization);
//     init_obj.register_initializer(initialize_module);
//     init_obj.register_terminator(uninitialize_module);
//     init_obj.set_minimum_library_initialization_level(godot::MODULE_INITIALIZATION_LEVEL_SCENE);
//     return init_obj.init();
//   }
class GDExtensionBinding {
 public:
  using Callback = void (*)(ModuleInitializationLevel p_level);

  class InitObject {
   public:
    InitObject(GDExtensionInterfaceGetProcAddress p_get_proc_address, GDExtensionClassLibraryPtr p_library,
               GDExtensionInitialization* r_initialization);

    void register_initializer(Callback p_init) const;
    void register_terminator(Callback p_terminate) const;
    void set_minimum_library_initialization_level(ModuleInitializationLevel p_level) const;
    // Loads the engine interface and fills the initialization record. False, with the reason on the
    // engine's error output, when the engine is older than this binding or lacks a function.
    GDExtensionBool init() const;

   private:
    GDExtensionInterfaceGetProcAddress get_proc_address_;
    GDExtensionClassLibraryPtr library_;
    GDExtensionInitialization* initialization_;
  };

 private:
  static void initialize_level(void* p_userdata, GDExtensionInitializationLevel p_level);
  static void deinitialize_level(void* p_userdata, GDExtensionInitializationLevel p_level);
  static GDExtensionBool init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                              GDExtensionClassLibraryPtr p_library, GDExtensionInitialization* r_initialization);
};

}  // namespace godot
