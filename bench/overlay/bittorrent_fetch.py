#!/usr/bin/python3
"""BitTorrent side of bench_overlay: downloads one file from N seeders over loopback.

Makes a torrent of the file (256 KiB pieces), starts N seeding sessions on 127.0.0.2 .. 127.0.0.N+1
(seed mode, so they serve the file they are pointed at without checking it first) and one
downloading session on 127.0.0.1, adds the seeders to the download by address and times the
download until every piece is verified and written. DHT, local peer discovery, UPnP and NAT-PMP
are off and no tracker is used. Prints one JSON object on standard output:
{"seconds": ..., "bytes": ..., "cpu_seconds": ...}; progress goes to standard error.
Every session listens on loopback only, and the run gives up after --timeout seconds.
"""

import argparse
import json
import os
import resource
import sys
import time

import libtorrent as lt

PIECE = 256 * 1024


def session_on(ip):
    # libtorrent's own preset for fast transfers; peers are reached over TCP (uTP over loopback
    # runs at a small fraction of that here, so leaving it on would only flatter our figures).
    pack = lt.high_performance_seed()
    pack.update({
        "listen_interfaces": "%s:0" % ip,
        "outgoing_interfaces": ip,
        "enable_dht": False,
        "enable_lsd": False,
        "enable_upnp": False,
        "enable_natpmp": False,
        "enable_outgoing_utp": False,
        "enable_incoming_utp": False,
        "alert_mask": lt.alert.category_t.error_notification | lt.alert.category_t.status_notification,
    })
    return lt.session(pack)


def make_torrent(path):
    fs = lt.file_storage()
    lt.add_files(fs, path)
    t = lt.create_torrent(fs, PIECE, flags=lt.create_torrent.v1_only)
    lt.set_piece_hashes(t, os.path.dirname(path))
    return lt.torrent_info(t.generate())


def add(s, info, save_path, seed):
    p = lt.add_torrent_params()
    p.ti = info
    p.save_path = save_path
    if seed:
        p.flags |= lt.torrent_flags.seed_mode
    return s.add_torrent(p)


def cpu_seconds():
    r = resource.getrusage(resource.RUSAGE_SELF)
    return r.ru_utime + r.ru_stime


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--file", required=True)
    ap.add_argument("--seeders", type=int, default=1)
    ap.add_argument("--dir", required=True, help="where the download is written")
    ap.add_argument("--timeout", type=float, default=120.0)
    args = ap.parse_args()

    info = make_torrent(args.file)
    seeders = []
    for i in range(args.seeders):
        s = session_on("127.0.0.%d" % (i + 2))
        h = add(s, info, os.path.dirname(args.file), True)
        seeders.append((s, h))
    down = session_on("127.0.0.1")
    os.makedirs(args.dir, exist_ok=True)
    handle = add(down, info, args.dir, False)
    while not all(s.listen_port() for s, _ in seeders):
        time.sleep(0.01)

    start = time.monotonic()
    cpu_start = cpu_seconds()
    for i, (s, _) in enumerate(seeders):
        handle.connect_peer(("127.0.0.%d" % (i + 2), s.listen_port()))
    done = False
    while time.monotonic() - start < args.timeout:
        st = handle.status()
        if st.is_seeding:
            done = True
            break
        time.sleep(0.005)
    seconds = time.monotonic() - start
    cpu = cpu_seconds() - cpu_start
    if not done:
        print("bittorrent_fetch: gave up after %.0f s" % seconds, file=sys.stderr)
        sys.exit(1)
    print("bittorrent_fetch: %d seeder(s): %.1f MB/s" % (args.seeders, info.total_size() / seconds / 1e6),
          file=sys.stderr)
    print(json.dumps({"seconds": seconds, "bytes": info.total_size(), "cpu_seconds": cpu}))


if __name__ == "__main__":
    main()
