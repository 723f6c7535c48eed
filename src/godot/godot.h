#pragma once

// Everything an extension library uses from the engine binding.
#include "godot/binding.h"
#include "godot/callable.h"
#include "godot/class_db.h"
#include "godot/defs.h"
#include "godot/multiplayer_peer.h"
#include "godot/node.h"
#include "godot/object.h"
#include "godot/packed_arrays.h"
#include "godot/property_info.h"
#include "godot/ref_counted.h"
#include "godot/string.h"
#include "godot/utility_functions.h"
#include "godot/variant.h"
