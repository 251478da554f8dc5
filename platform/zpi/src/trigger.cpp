// Listener of the modem socket. One thread, started with the first
// binding, waits on the socket and on a wake pipe that tells it the socket
// changed.
#include "trigger.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <google/protobuf/text_format.h>
#include <mutex>
#include <string>
#include <thread>

#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "zpi/sim_modem.h"

namespace zpi_sim {

namespace {

// The mutex guards users, fd and path, which the calling threads change while Loop runs. The pipe
// is made once, before the thread starts, and stays open, so Loop reads wake[0] without the lock.
struct Listener {
  std::mutex mu;
  int users = 0;
  int fd = -1;
  std::string path;
  int wake[2] = {-1, -1};
  bool started = false;
};

Listener& L() {
  static Listener* l = new Listener;  // lives as long as its thread
  return *l;
}

void Journal(const std::string& text) { devroot::sim::Journal("modem", text); }

// Runs with the listener lock held by Loop, so nothing called from here may acquire or release the
// trigger socket: the mutex is not recursive. One message may carry both a raw and a sap part; the
// raw one goes first.
void Handle(const std::string& text) {
  ModemTrigger t;
  if (!google::protobuf::TextFormat::ParseFromString(text, &t)) {
    Journal("bad trigger");
    return;
  }
  ModemDescription desc = LoadDescription();
  ModemContext ctx(desc);
  if (t.has_raw()) {
    Journal("trigger raw msg=" + std::to_string(t.raw().msg_id()));
    ctx.Indicate(t.raw().service_id(), t.raw().instance(), t.raw().msg_id(), t.raw().record());
  }
  UimTrigger(ctx, t);
}

void Loop() {
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  Listener& l = L();
  for (;;) {
    int fd;
    {
      std::lock_guard<std::mutex> g(l.mu);
      fd = l.fd;
    }
    // While no socket is bound, fd is -1 and just the pipe is polled.
    pollfd p[2] = {{l.wake[0], POLLIN, 0}, {fd, POLLIN, 0}};
    if (poll(p, fd >= 0 ? 2 : 1, -1) < 0) continue;
    if (p[0].revents & POLLIN) {
      char b[16];
      (void)!read(l.wake[0], b, sizeof b);
      continue;  // the socket may have changed
    }
    if (fd >= 0 && (p[1].revents & POLLIN)) {
      char buf[65536];
      std::lock_guard<std::mutex> g(l.mu);
      // The descriptor was copied before the wait, so a release may have closed it since.
      // MSG_DONTWAIT below keeps the thread from sleeping with the lock held if no datagram is
      // left.
      if (l.fd != fd) continue;
      ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n < 0) continue;
      // Handled under the listener lock, so a release waits for it.
      Handle(std::string(buf, static_cast<size_t>(n)));
    }
  }
}

void Wake(Listener& l) { (void)!write(l.wake[1], "w", 1); }

}  // namespace

void AcquireTriggerSocket() {
  Listener& l = L();
  std::lock_guard<std::mutex> g(l.mu);
  if (l.users++ > 0) return;
  if (!l.started) {
    if (pipe2(l.wake, O_CLOEXEC | O_NONBLOCK) != 0) return;
    l.started = true;
    sigset_t all, old;
    // A new thread inherits the signal mask of its creator. Blocking here leaves no moment in
    // which the program's signals could land on the listener; the old mask comes back right after.
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &old);
    std::thread(Loop).detach();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
  }
  l.path = devroot::Path(kModemSocket);
  sockaddr_un addr{};
  // The terminator must fit too, so a path as long as sun_path is already too long.
  if (l.path.size() >= sizeof addr.sun_path) return;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, l.path.c_str(), l.path.size() + 1);
  int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  devroot::sim::MakeDirs(l.path.substr(0, l.path.find_last_of('/')));
  unlink(l.path.c_str());  // left behind by a modem that ended
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return;
  }
  // Loop may be asleep on the pipe alone. The wake makes it copy the new descriptor and poll it as
  // well.
  l.fd = fd;
  Wake(l);
}

void ReleaseTriggerSocket() {
  Listener& l = L();
  std::lock_guard<std::mutex> g(l.mu);
  // With two users the first release brings the count to 1 and stops here; the second brings it to
  // 0 and closes the socket.
  if (l.users == 0 || --l.users > 0) return;
  if (l.fd >= 0) {
    close(l.fd);
    unlink(l.path.c_str());
    l.fd = -1;
  }
  Wake(l);
}

}  // namespace zpi_sim
