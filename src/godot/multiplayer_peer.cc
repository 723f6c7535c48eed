/*
 * Gives transfer modes and connection statuses fixed lowercase names.
 */
#include "godot/multiplayer_peer.h"

namespace godot {

const char* to_string(MultiplayerPeer::TransferMode p_mode) {
  switch (p_mode) {
    case MultiplayerPeer::TRANSFER_MODE_UNRELIABLE:
      return "unreliable";
    case MultiplayerPeer::TRANSFER_MODE_UNRELIABLE_ORDERED:
      return "unreliable_ordered";
    case MultiplayerPeer::TRANSFER_MODE_RELIABLE:
      return "reliable";
  }
  // Reached only by a value outside the enum, for example one cast from an integer. Leaving out a
  // default label lets compilers warn about an enumerator without a name.
  return "unknown";
}

const char* to_string(MultiplayerPeer::ConnectionStatus p_status) {
  switch (p_status) {
    case MultiplayerPeer::CONNECTION_DISCONNECTED:
      return "disconnected";
    case MultiplayerPeer::CONNECTION_CONNECTING:
      return "connecting";
    case MultiplayerPeer::CONNECTION_CONNECTED:
      return "connected";
  }
  return "unknown";
}

}  // namespace godot
