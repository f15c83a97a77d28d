#pragma once
// The registration record of one watched descriptor. Its owner keeps it as a
// member: destroying it takes the descriptor out of the loop, so no event can
// reach an owner that is gone. A watch whose interest drops to nothing leaves
// the epoll set, so a hung-up descriptor nobody reads cannot wake the loop.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace mbus {

inline constexpr unsigned EV_READ = 1;
inline constexpr unsigned EV_WRITE = 4;
// The peer has gone for good (or the descriptor has an error): a stream
// socket whose peer only shut down its writing still reads as ended, but is
// not hung up. A watch of this bit alone stays in the epoll set, so that a
// stream that reads no more still learns when its peer goes.
inline constexpr unsigned EV_HANGUP = 0x10;
inline constexpr unsigned EV_ALL = EV_READ | EV_WRITE | EV_HANGUP;

class ThinRunner;

class IoWatch {
 public:
  // Gets the bits of the interest that are ready. An error or hang-up is
  // reported as the interest's bits, so the owner reads or writes and sees it.
  using Callback = std::function<void(unsigned events)>;

  IoWatch() = default;
  ~IoWatch();
  IoWatch(const IoWatch&) = delete;
  IoWatch& operator=(const IoWatch&) = delete;

  // Watches fd on loop for the bits of interest (0: attached, not watched).
  // Replaces what this record watched before; an event already collected for
  // it is not delivered. A record watching fd already loses it to this one.
  std::optional<std::string> start(ThinRunner& loop, int fd, unsigned interest, Callback cb);
  // Takes effect for events not yet delivered in this pass too.
  std::optional<std::string> setInterest(unsigned interest);
  void setCallback(Callback cb) { cb_ = std::move(cb); }
  // Forgets the descriptor (it is not closed). Safe from inside the callback,
  // and so is destroying the record: the running callable stays alive until
  // it returns.
  void stop();
  // The same for an owner about to close the descriptor, which takes it out
  // of the epoll set itself: one system call fewer. Only for a descriptor
  // that is the sole reference to its file (opened with CLOEXEC, never
  // duplicated); an event that still comes for it carries a generation no
  // record has, and is dropped.
  void stopForClose();

  int fd() const { return fd_; }
  unsigned interest() const { return interest_; }
  bool active() const { return fd_ >= 0; }

 private:
  friend class ThinRunner;
  ThinRunner* loop_ = nullptr;
  int fd_ = -1;
  unsigned interest_ = 0;
  bool inSet_ = false;  // in the epoll set: interest_ != 0
  uint32_t generation_ = 0;
  Callback cb_;
};

}  // namespace mbus
