/*
 * Follows fetches by content hash and shows how far they are. Fetch::start hooks the overlay's
 * signals and then requests the content, and the handlers record bytes and outcome.
 * ProgressDisplay::refresh passes the time to each fetch and draws bars or emits lines from its
 * view. It must be called regularly, because the handlers stamp events with the time of the last
 * sample.
 */
#include "cli/fetch_progress.h"

namespace corvane::cli {

using godot::Array;
using godot::String;

Fetch::Fetch(OverlayNode& overlay, std::string hash, std::string dest, std::string label)
    : overlay_(overlay), hash_(std::move(hash)), dest_(std::move(dest)), label_(std::move(label)) {}

void Fetch::start(double now_s) {
  started_s_ = now_s_ = now_s;
  // The handlers capture this, so the Fetch must stay in place while hooked. Hooking before the
  // request catches signals raised during it.
  progress_hook_ = overlay_.on("content_progress", [this](const Array& a) {
    if (String(a[0]).std_str() != hash_) return;
    received_ = uint64_t(int64_t(a[1])), total_ = uint64_t(int64_t(a[2]));
    meter_.add(now_s_, received_);
  });
  fetched_hook_ = overlay_.on("content_fetched", [this](const Array& a) {
    // The first outcome stands; later signals for the same hash change nothing.
    if (String(a[0]).std_str() != hash_ || finished()) return;
    done_ = true, path_ = String(a[1]).std_str(), finished_s_ = now_s_;
    // The last progress signal may fall short of the total, and this closes the gap.
    if (total_ > 0) received_ = total_;
  });
  failed_hook_ = overlay_.on("content_failed", [this](const Array& a) {
    if (String(a[0]).std_str() != hash_ || finished()) return;
    failed_ = true, reason_ = String(a[1]).std_str(), finished_s_ = now_s_;
  });
  overlay_.fetch(hash_, dest_);
}

void Fetch::sample(double now_s) {
  now_s_ = now_s;
  holders_ = int(overlay_.peer_count());
  meter_.add(now_s, received_);
}

ProgressView Fetch::view() const {
  ProgressView v;
  v.label = label_;
  v.received = received_, v.total = total_;
  v.rate = meter_.rate();
  v.holders = holders_;
  v.done = done_;
  return v;
}

void ProgressDisplay::refresh(double now_s) {
  // -1e9 makes a new fetch's first line due at once; existing entries keep their times.
  last_line_.resize(fetches_.size(), -1e9);
  final_shown_.resize(fetches_.size(), false);
  std::vector<ProgressView> views;
  for (size_t i = 0; i < fetches_.size(); i++) {
    Fetch& f = *fetches_[i];
    f.sample(now_s);
    ProgressView v = f.view();
    views.push_back(v);
    if (out_.draws_bars()) continue;
    // Plain lines: every second while running, once more at the end.
    if (f.finished() ? !final_shown_[i] : now_s - last_line_[i] >= kLineIntervalS) {
      if (f.finished()) final_shown_[i] = true;
      // A failed fetch gets no final line; its caller reports the reason.
      if (!f.succeeded() && f.finished()) continue;
      last_line_[i] = now_s;
      line(f, v);
    }
  }
  if (out_.draws_bars() && now_s - last_bars_ >= kBarIntervalS) {
    last_bars_ = now_s;
    out_.show_bars(views);
  }
}

void ProgressDisplay::line(Fetch& f, const ProgressView& v) {
  JsonLine j("progress");
  j.add("hash", f.hash()).add("received", v.received).add("total", v.total).add("rate", v.rate);
  j.add("holders", int64_t(v.holders)).add("eta_s", eta_seconds(v));
  out_.emit(j, render_progress_line(v));
}

void ProgressDisplay::close() {
  if (!out_.draws_bars()) return;
  std::vector<ProgressView> views;
  for (Fetch* f : fetches_) views.push_back(f->view());
  // The final state stays on screen; later lines go below it.
  out_.show_bars(views);
  out_.keep_bars();
}

}  // namespace corvane::cli
