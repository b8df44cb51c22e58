// Where a caller's connection is in its life, and so what the loop may still
// do with it. Changed only by the named steps below; none goes back.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace minibbs::net {

// How long a caller may take to open a session (ssh: key exchange and
// authentication; busy callers: to be told).
inline constexpr std::chrono::seconds kOpenTime{60};
// How long a closing connection's last words may take to be written.
inline constexpr std::chrono::seconds kCloseTime{5};

class ConnectionState {
 public:
  using time_point = std::chrono::steady_clock::time_point;

  enum class Stage : uint8_t {
    opening,  // accepted, no session yet (ssh: key exchange, authentication), until open_by
    open,     // the caller's session runs
    closing,  // what is queued is written (until close_by), then the connection goes
  };
  // An end that does not wait for the queue: the connection closes this turn.
  enum class End : uint8_t {
    none,
    cut_off,  // over the output bound (a caller who stopped reading)
    gone,     // the transport reported the connection's end
  };

  explicit ConnectionState(time_point open_by = {}) : open_by_(open_by) {}

  Stage stage() const { return stage_; }
  End end() const { return end_; }
  // The host has hung the channel up already (so the loop does not again).
  bool host_hung_up() const { return host_hung_up_; }
  // Why a closing or gone connection goes, for the log.
  const std::string& reason() const { return reason_; }

  bool closing() const { return stage_ == Stage::closing; }
  // What the caller types still goes to the host.
  bool takes_input() const { return stage_ != Stage::closing && end_ == End::none; }
  // Logons (a password to check, a key accepted, the answer) still go on.
  bool takes_logons() const { return stage_ != Stage::closing && end_ != End::gone; }
  // The host's output still goes to the transport (a closing one writes its last words).
  bool takes_output() const { return end_ == End::none; }
  // Opening or closing: the loop watches its deadline.
  bool waits() const { return stage_ != Stage::open; }
  // The moment the loop must act though nothing else happened: the close's
  // or the opening's latest moment.
  std::optional<time_point> deadline() const {
    if (stage_ == Stage::closing) return close_by_;
    if (stage_ == Stage::opening) return open_by_;
    return std::nullopt;
  }
  time_point close_by() const { return close_by_; }

  // The session opens: true the first time, from opening.
  bool open() {
    if (stage_ != Stage::opening) return false;
    stage_ = Stage::open;
    return true;
  }
  // Closing starts (at most once): what is queued is written until `by`.
  bool start_closing(std::string why, time_point by) {
    if (stage_ == Stage::closing) return false;
    stage_ = Stage::closing;
    reason_ = std::move(why);
    close_by_ = by;
    return true;
  }
  // The loop closes it now (or is shutting down): input from here on is
  // dropped, the reason stays.
  void close_now() { stage_ = Stage::closing; }
  void mark_host_hung_up() { host_hung_up_ = true; }
  void cut_off() {
    if (end_ == End::none) end_ = End::cut_off;
  }
  // The transport's end: true the first time. A closing connection keeps
  // the reason it was closed for.
  bool transport_ended(std::string_view why) {
    if (end_ == End::gone) return false;
    end_ = End::gone;
    if (stage_ != Stage::closing) reason_ = why;
    return true;
  }

 private:
  Stage stage_ = Stage::opening;
  End end_ = End::none;
  bool host_hung_up_ = false;
  std::string reason_ = "closed by the host";
  time_point open_by_, close_by_;
};

// What the end of a turn does with a connection on its list: write it once,
// close it (why, for the log), or keep it for a later turn.
struct TurnEnd {
  enum class Step : uint8_t { write, close, keep };
  Step step = Step::keep;
  std::string why;
};

// Before the connection's one write of the turn: an end that does not wait
// for the queue, or an opening past its time, closes; else it is written.
inline TurnEnd before_write(const ConnectionState& s, ConnectionState::time_point now) {
  using End = ConnectionState::End;
  if (s.end() == End::gone) return {TurnEnd::Step::close, s.reason()};
  if (s.end() == End::cut_off) return {TurnEnd::Step::close, "stopped reading: output over the bound"};
  if (s.stage() == ConnectionState::Stage::opening && s.deadline() && now >= *s.deadline())
    return {TurnEnd::Step::close, "time-out: no session within " + std::to_string(kOpenTime.count()) + " s"};
  return {TurnEnd::Step::write, {}};
}

// After it: `wrote` false when the write failed; `pending` when output still
// waits (queued, or the transport wants to write); `finished` when the
// transport has ended its side. A closing connection goes once it has said
// everything, or at its close-by time with its last words unsent.
inline TurnEnd after_write(const ConnectionState& s, bool wrote, bool pending, bool finished,
                           ConnectionState::time_point now) {
  if (!wrote) return {TurnEnd::Step::close, "write failed"};
  if (s.end() == ConnectionState::End::gone) return {TurnEnd::Step::close, s.reason()};  // met the end
  if (s.closing() && !pending && finished) return {TurnEnd::Step::close, s.reason()};
  if (s.closing() && now >= s.close_by())
    return {TurnEnd::Step::close, pending ? "time-out: output unsent after " + std::to_string(kCloseTime.count()) + " s"
                                          : s.reason()};
  return {TurnEnd::Step::keep, {}};
}

}  // namespace minibbs::net
