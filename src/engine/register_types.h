#pragma once

// The library's entry point: the engine (or the engine model's host) calls it when it loads the
// library, and it registers CorvaneMultiplayerPeer and then VaelOverlay at the scene level.

#include "godot/defs.h"
#include "godot/gdextension_interface.h"

extern "C" GDExtensionBool GDE_EXPORT corvane_peer_library_init(GDExtensionInterfaceGetProcAddress p_get_proc_address,
                                                                GDExtensionClassLibraryPtr p_library,
                                                                GDExtensionInitialization* r_initialization);
