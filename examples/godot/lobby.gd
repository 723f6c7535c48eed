# Example for a game: meet other players through a swarm topic, play over the engine's high-level
# multiplayer, then share a file (a custom map) by content hash.
# Targets the engine build of the binding (Godot 4.6 with the Corvane extension installed).
extends Node

const GAME_TOPIC_TEXT := "my-game/lobby/v1"
# Your own bootstrap nodes (run `corvane bootstrap --port 49737` on a public host). An empty list
# uses the built-in defaults, which point at this machine only.
const BOOTSTRAP := PackedStringArray(["127.0.0.1:49737"])

var peer := CorvaneMultiplayerPeer.new()
var overlay := VaelOverlay.new()

func _ready() -> void:
	var keys := peer.generate_dht_keypair()
	var err := peer.join_dht(keys["public_key"], keys["secret_key"], BOOTSTRAP)
	if err != OK:
		push_error("join_dht failed: %d" % err)
		return
	multiplayer.multiplayer_peer = peer
	multiplayer.peer_connected.connect(_on_peer_connected)
	multiplayer.peer_disconnected.connect(_on_peer_disconnected)
	peer.swarm_connection.connect(_on_swarm_connection)
	peer.peer_connect_failed.connect(_on_connect_failed)

	add_child(overlay)
	overlay.open(OS.get_user_data_dir() + "/overlay")
	overlay.content_fetched.connect(_on_content_fetched)
	overlay.content_failed.connect(_on_content_failed)
	overlay.content_progress.connect(_on_content_progress)

	# The DHT comes up on the network thread within a frame; join the lobby topic then.
	await get_tree().process_frame
	var topic := GAME_TOPIC_TEXT.sha256_buffer()  # any 32 bytes both sides agree on
	peer.swarm_join(topic, true, true)
	overlay.attach(peer)

func _on_swarm_connection(peer_id: int, public_key: PackedByteArray, is_client: bool) -> void:
	print("met player %d (%s)" % [peer_id, public_key.hex_encode().substr(0, 8)])

func _on_peer_connected(id: int) -> void:
	rpc_id(id, "hello", "ready to play")

func _on_peer_disconnected(id: int) -> void:
	print("player %d left" % id)

func _on_connect_failed(public_key: PackedByteArray, reason: String) -> void:
	print("could not reach %s: %s" % [public_key.hex_encode().substr(0, 8), reason])

@rpc("any_peer")
func hello(text: String) -> void:
	print("player %d says %s" % [multiplayer.get_remote_sender_id(), text])

# Share a map: every connected player that holds it serves chunks to the others.
func share_map(path: String) -> String:
	var hash := overlay.content_hash_of(path)
	overlay.serve(hash, path)
	return hash

func fetch_map(hash: String) -> void:
	overlay.fetch(hash, OS.get_user_data_dir() + "/maps/" + hash + ".map")

func _on_content_progress(hash: String, received: int, total: int) -> void:
	print("map %s: %d / %d bytes" % [hash.substr(0, 8), received, total])

func _on_content_fetched(hash: String, path: String) -> void:
	print("map %s ready at %s" % [hash.substr(0, 8), path])

func _on_content_failed(hash: String, reason: String) -> void:
	print("map %s failed: %s" % [hash.substr(0, 8), reason])
