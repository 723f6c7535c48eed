// share and fetch: files by content hash over a topic swarm.

#include <sys/stat.h>

#include <algorithm>

#include "cli/commands.h"
#include "cli/fetch_progress.h"
#include "cli/values.h"
#include "common/hex.h"

namespace corvane::cli {

using godot::Array;

namespace {

// The swarm topic of a content hash: --topic when given, else derived from the hash.
Key32 content_topic(const Options& o, const Key32& hash) {
  // With --topic the hash plays no part, so the sharing and the fetching side must give the same
  // text to meet. Without it, the same content leads both to the same topic.
  return o.topic.empty() ? share_topic(hash) : topic_from_text(o.topic);
}

// stat follows symbolic links, so a link to a regular file passes, while a directory, a device or
// a missing path gives false. *size is written only on success; report_fetched relies on that to
// keep its 0.
bool regular_file(const std::string& path, uint64_t* size) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  *size = uint64_t(st.st_size);
  return true;
}

int join_swarm(Runtime& rt, PeerNode& peer, const Key32& topic, bool server, bool client) {
  // The two flags say which roles to take in the topic: run_share joins as server only, run_fetch
  // as client only.
  int64_t r = peer.call_error("swarm_join", Array::make(packed(topic), server, client));
  if (r != 0) return fail(rt, kExitFailure, std::string("swarm_join failed: ") + error_name(r));
  return kExitOk;
}

// The handler holds rt by reference, so the runtime must outlive the hook that is returned.
SignalHook report_swarm_connections(Runtime& rt, PeerNode& peer) {
  return peer.on("swarm_connection", [&rt](const Array& a) {
    const Key32 key = key_of(a[1]);
    rt.out().emit(JsonLine("swarm_connection").add("peer", int64_t(a[0])).add("public_key", key_hex(key)),
                  "connected to peer " + std::to_string(int64_t(a[0])) + " (" + key_short(key) + ")");
  });
}

struct SharedFile {
  std::string path, hash;
  uint64_t size = 0;
};

// Hashes every file first, so a bad argument fails before anything joins the network.
bool hash_files(Runtime& rt, std::vector<SharedFile>* files) {
  // This node only hashes and is never started, so no peer has to exist yet.
  OverlayNode hasher(rt, "");
  for (const std::string& path : rt.options().args) {
    SharedFile f{path, "", 0};
    if (!regular_file(path, &f.size)) {
      rt.out().error("cannot share '" + path + "': not a readable file");
      return false;
    }
    f.hash = hasher.content_hash_of(path);
    // A usable hash is 64 hexadecimal digits, two for each of 32 bytes; any other length counts as
    // a failed read. serve_files builds on this check.
    if (f.hash.size() != 64) {
      rt.out().error("cannot read '" + path + "'");
      return false;
    }
    files->push_back(f);
  }
  return true;
}

// Serves every file and joins each file's topic (once per topic) as a server.
int serve_files(Runtime& rt, PeerNode& peer, OverlayNode& overlay, const std::vector<SharedFile>& files) {
  std::vector<Key32> topics;
  for (const SharedFile& f : files) {
    // The overlay learns of the file before the topic is joined, so a peer that arrives through
    // the topic can already ask for it.
    overlay.serve(f.hash, f.path);
    // The result is dereferenced untested because hash_files lets only 64-digit hashes into the
    // list.
    const Key32 topic = content_topic(rt.options(), *parse_key32(f.hash, "content hash", nullptr));
    // With --topic, three files give one topic and one join. Without it, two copies of the same
    // content share a hash and so a topic too.
    if (std::find(topics.begin(), topics.end(), topic) == topics.end()) {
      topics.push_back(topic);
      if (int code = join_swarm(rt, peer, topic, true, false); code != kExitOk) return code;
    }
    // The printed command repeats --topic, since a fetch without it would derive another topic
    // from the hash and look in the wrong swarm.
    rt.out().emit(
        JsonLine("sharing").add("hash", f.hash).add("file", f.path).add("bytes", f.size).add("topic", key_hex(topic)),
        "sharing " + f.path + " (" + format_bytes(f.size) + ")\n  fetch with: corvane fetch " + f.hash + " DEST" +
            (rt.options().topic.empty() ? "" : " --topic " + rt.options().topic));
  }
  return kExitOk;
}

// Frames until interrupted or --duration ends, reporting the attached peers as they change.
void serve_until_stopped(Runtime& rt, OverlayNode& overlay) {
  // -1 stands for no end: a duration of 30 started at 5 s stops at 35 s, while 0 runs until
  // interrupted.
  const double until = rt.options().duration_s > 0 ? rt.now_s() + rt.options().duration_s : -1;
  // No real count equals -1, so the first frame reports even when 0 peers are attached.
  int64_t peers = -1;
  while (!interrupted() && (until < 0 || rt.now_s() < until)) {
    rt.frame();
    if (overlay.peer_count() == peers) continue;
    peers = overlay.peer_count();
    rt.out().emit(JsonLine("peers").add("count", peers), std::to_string(peers) + " peer(s) attached");
  }
}

// Follows the fetch with the progress display until it ends or the time-out passes.
Wait follow_fetch(Runtime& rt, Fetch& fetch) {
  rt.out().set_draws_bars(stdout_is_terminal());
  ProgressDisplay display(rt.out());
  display.add(&fetch);
  fetch.start(rt.now_s());
  // The display is refreshed before the test, so the pass that finds the fetch finished has also
  // shown its last state.
  Wait w = rt.run_until(
      [&] {
        display.refresh(rt.now_s());
        return fetch.finished();
      },
      command_timeout(rt));
  display.close();
  return w;
}

int report_fetched(Runtime& rt, OverlayNode& overlay, const Fetch& fetch) {
  // The node checked every chunk and the whole content; hashing the file again shows it to the user.
  const bool verified = overlay.content_hash_of(fetch.path()) == fetch.hash();
  uint64_t size = 0;
  regular_file(fetch.path(), &size);
  JsonLine j("fetched");
  j.add("hash", fetch.hash()).add("path", fetch.path()).add("bytes", size).add("seconds", fetch.elapsed_s());
  rt.out().emit(j.add("verified", verified),
                "fetched " + format_bytes(size) + " into " + fetch.path() + (verified ? " (verified)" : " (MISMATCH)"));
  return verified ? kExitOk : kExitFailure;
}

}  // namespace

int run_share(Runtime& rt) {
  std::vector<SharedFile> files;
  if (!hash_files(rt, &files)) return kExitUsage;
  int code = kExitOk;
  // The peer is declared before the overlay and the hooks, so every return destroys those first,
  // while the node they use still exists.
  std::unique_ptr<DhtPeer> p = bring_up_dht_peer(rt, &code);
  if (!p) return code;
  OverlayNode overlay(rt, rt.options().store);
  std::string error;
  if (!overlay.start(*p->node, &error)) return fail(rt, kExitFailure, error);
  // Hooked before serve_files so that failures raised while files are being registered are
  // reported too. They don't end the command or change its exit code.
  SignalHook failed = overlay.on("content_failed", [&rt](const Array& a) {
    rt.out().error("sharing " + godot::String(a[0]).std_str() + ": " + godot::String(a[1]).std_str());
  });
  SignalHook met = report_swarm_connections(rt, *p->node);
  if ((code = serve_files(rt, *p->node, overlay, files)) != kExitOk) return code;
  serve_until_stopped(rt, overlay);
  return kExitOk;
}

int run_fetch(Runtime& rt) {
  // The argument must already have been checked as a key, since an unparsed value would be
  // dereferenced here.
  const Key32 hash = *parse_key32(rt.options().args[0], "content hash", nullptr);
  // Fetch compares this text with the hashes in the signals as strings, so a key typed in upper
  // case would match none of them.
  const std::string hash_text = key_hex(hash);  // the overlay names content in lower case
  const std::string& dest = rt.options().args[1];
  int code = kExitOk;
  std::unique_ptr<DhtPeer> p = bring_up_dht_peer(rt, &code);
  if (!p) return code;
  OverlayNode overlay(rt, rt.options().store);
  std::string error;
  if (!overlay.start(*p->node, &error)) return fail(rt, kExitFailure, error);
  SignalHook met = report_swarm_connections(rt, *p->node);
  const Key32 topic = content_topic(rt.options(), hash);
  if ((code = join_swarm(rt, *p->node, topic, false, true)) != kExitOk) return code;
  rt.out().emit(JsonLine("fetching").add("hash", hash_text).add("dest", dest).add("topic", key_hex(topic)),
                "fetching " + hash_text + " into " + dest);
  Fetch fetch(overlay, hash_text, dest, hash_text.substr(0, 8));
  Wait w = follow_fetch(rt, fetch);
  // Stopping by hand counts as a normal end, with no "fetched" line.
  if (w == Wait::kInterrupted) return kExitOk;
  if (w == Wait::kTimeout) return fail(rt, kExitTimeout, "fetch of " + hash_text + " did not finish in time");
  // The wait also ends normally when the fetch has failed, so the outcome needs its own test.
  if (!fetch.succeeded()) return fail(rt, kExitFailure, "fetch failed: " + fetch.reason());
  return report_fetched(rt, overlay, fetch);
}

}  // namespace corvane::cli
