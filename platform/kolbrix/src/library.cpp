// The application-processor side of the remote-call library: handles,
// DMA registrations and the call boundary. Every buffer crosses to the DSP
// as a descriptor region: shared buffers as themselves, plain memory
// through a bounce region that is copied in before and out after the call.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>

#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "internal.h"
#include "kolbrix/remote.h"

namespace kolbrix {

void Note(const std::string& text) { devroot::sim::Journal("kolbrix", text); }

namespace {

// Guards the tables below. It is released before calling into Dsp, which has a lock of its own, so
// the code here never holds both.
std::mutex g_mu;
// Handles map to Dsp session numbers. Those start at 1, which lets the lookups below use 0 for "no
// such handle".
struct Tables {
  std::map<remote_handle, uint64_t> handles;      // name-opened
  std::map<remote_handle64, uint64_t> handles64;  // URI-opened
  std::map<int, DmaRegistration> dma;
  remote_handle next = 0x101;
  uint32_t next64 = 0x1001;
};
// The tables are never deleted, so handles can still be used or closed while static objects are
// being destroyed at exit.
Tables& T() {
  static auto* t = new Tables();
  return *t;
}

std::string Hex(uint64_t v) {
  char b[32];
  std::snprintf(b, sizeof b, "0x%llx", static_cast<unsigned long long>(v));
  return b;
}

// Library search path as the program set it.
std::vector<std::string> SearchPath() {
  const char* env = std::getenv("ADSP_LIBRARY_PATH");
  // The default applies only when the variable is unset; set but empty, it yields no directories
  // and no module is found.
  std::string s = env ? env : Dsp::Get().description().default_library_path();
  std::vector<std::string> dirs;
  size_t start = 0;
  // Empty pieces are dropped: "a;;b" gives "a" and "b". The last piece has no separator, so end
  // becomes the size and the next start lies past it, which ends the loop.
  while (start <= s.size()) {
    size_t end = s.find(';', start);
    if (end == std::string::npos) end = s.size();
    if (end > start) dirs.push_back(s.substr(start, end - start));
    start = end + 1;
  }
  return dirs;
}

}  // namespace

// Directories are tried in order and the first readable file wins. The output is left untouched
// when nothing is found.
bool FindModulePath(const std::string& module, std::string* path) {
  // Only a bare file name is accepted, so the lookup cannot step out of the directories on the
  // search path.
  if (module.empty() || module.find('/') != std::string::npos || module == "." || module == "..") return false;
  for (auto& d : SearchPath()) {
    std::string p = devroot::Path(d + "/" + module);
    if (access(p.c_str(), R_OK) == 0) {
      if (path) *path = p;
      return true;
    }
  }
  return false;
}

namespace {

bool FindModule(const std::string& module) { return FindModulePath(module, nullptr); }

// An attach request leaves module and symbol empty. An empty domain means none was named, and the
// open falls back to the default one.
struct Uri {
  std::string module, symbol, domain;
  bool attach = false;
};

// "file:///<module>?<symbol>&_modver=1.0&_dom=<domain>", or an attach
// request ending "attachuserpd&_dom=<domain>".
bool ParseUri(const std::string& uri, Uri* u) {
  size_t dom = uri.rfind("&_dom=");
  std::string head = uri;
  if (dom != std::string::npos) {
    u->domain = uri.substr(dom + 6);
    head = uri.substr(0, dom);
  }
  const std::string kAttach = "attachuserpd";
  // The length is tested first because the subtraction would wrap around on a shorter text.
  if (head.size() >= kAttach.size() && head.compare(head.size() - kAttach.size(), kAttach.size(), kAttach) == 0) {
    u->attach = true;
    return true;
  }
  const std::string kFile = "file:///";
  if (head.compare(0, kFile.size(), kFile) != 0) return false;
  size_t q = head.find('?');
  if (q == std::string::npos) return false;
  u->module = head.substr(kFile.size(), q - kFile.size());
  std::string rest = head.substr(q + 1);
  u->symbol = rest.substr(0, rest.find('&'));
  return !u->module.empty() && !u->symbol.empty();
}

// "libdrennic1_skel.so" + "drennic1_skel_handle_invoke" -> "drennic1".
std::string InterfaceOf(const Uri& u) {
  const std::string kSuffix = "_skel_handle_invoke";
  // A symbol equal to the suffix is refused too, as it would leave an empty interface name.
  if (u.symbol.size() <= kSuffix.size() ||
      u.symbol.compare(u.symbol.size() - kSuffix.size(), kSuffix.size(), kSuffix) != 0)
    return "";
  std::string iface = u.symbol.substr(0, u.symbol.size() - kSuffix.size());
  // Module and symbol must name the same interface. A mismatch gives "", which the open reports as
  // RZT_EBADPARM.
  return u.module == "lib" + iface + "_skel.so" ? iface : "";
}

// Closes the bounce descriptors on every way out of Invoke, early errors included. It must live
// until the outputs are copied back.
struct Cleanup {
  std::vector<int> fds;
  ~Cleanup() {
    for (int fd : fds) close(fd);
  }
};

// Turns the caller's arguments into regions of one message, charges the framework's cost, hands
// the message to the DSP and copies plain outputs back from the reply.
int Invoke(uint64_t session, uint32_t sc, call_arg* pra) {
  // Handles of a process that went down fail until a new one is opened.
  if (int dead = Dsp::Get().DeadResult(session)) {
    Note("invoke session=" + std::to_string(session) + " sc=" + Hex(sc) + " -> " + std::to_string(dead));
    return dead;
  }
  uint64_t mapped = 0, copied = 0;
  // The descriptor word alone gives the argument counts. The caller's array must hold them in this
  // order: inputs, outputs, input handles, output handles.
  uint32_t nin = call_descriptor_in_bufs(sc), nout = call_descriptor_out_bufs(sc);
  uint32_t nih = call_descriptor_in_handles(sc), noh = call_descriptor_out_handles(sc);
  uint32_t total = nin + nout + nih + noh;
  if (total && !pra) return RZT_EBADPARM;
  Invocation inv;
  inv.set_session(session);
  inv.set_sc(sc);
  Cleanup bounce;
  struct CopyBack {
    void* to;
    size_t len;
    int fd;  // bounce region, or -1 when carried in the message
    int out_index;
  };
  // Plain buffers up to this size travel inside the message.
  const uint64_t kCarryLimit = 4096;
  std::vector<CopyBack> copy_back;
  for (uint32_t i = 0; i < nin + nout; ++i) {
    bool input = i < nin;
    void* p = pra[i].buf.pv;
    uint64_t len = pra[i].buf.nLen;
    Region* r = input ? inv.add_in() : inv.add_out();
    // These values stand for an empty buffer, which still takes its place in the message so that
    // later arguments keep their index.
    r->set_fd(-1);
    r->set_length(0);
    if (len == 0) continue;
    // A null pointer is accepted only with length 0, which was handled above.
    if (!p || len > (1ull << 40)) return RZT_EBADPARM;
    Allocation al;
    bool inside = false;
    if (FindAllocation(p, len, &al, &inside)) {
      r->set_fd(al.fd);
      // The DSP gets a position in the descriptor instead of an address: with a base of 0x1000, a
      // buffer at 0x1010 has offset 0x10.
      r->set_offset(reinterpret_cast<uintptr_t>(p) - al.base);
      r->set_length(len);
      r->set_secure(al.secure);
      mapped += len;
      continue;
    }
    // Part of a shared buffer but longer than what was allocated.
    if (inside) return RZT_EBADPARM;
    copied += len;
    r->set_length(len);
    if (len <= kCarryLimit) {
      r->set_carried(true);
      // Only inputs bring their bytes along. For an output the message says just how long it is,
      // and the bytes come back in the reply under its output index: with two inputs, argument 3
      // is output 1.
      if (input)
        r->set_bytes(p, static_cast<size_t>(len));
      else
        copy_back.push_back({p, static_cast<size_t>(len), -1, static_cast<int>(i - nin)});
      continue;
    }
    // An output region is poisoned, so that bytes the DSP did not write stand out in the caller's
    // buffer. An input region is overwritten in full and needs no pattern.
    int fd = NewMemfd("bounce", len, !input);
    if (fd < 0) return RZT_ENOMEMORY;
    bounce.fds.push_back(fd);
    if (input) {
      Mapping m(fd, 0, len);
      if (!m.ok()) return RZT_ENOMEMORY;
      std::memcpy(m.data(), p, len);
    } else {
      // The copy happens after the call, through a fresh mapping of the same descriptor, so it
      // must stay open until then.
      copy_back.push_back({p, static_cast<size_t>(len), fd, static_cast<int>(i - nin)});
    }
    r->set_fd(fd);
  }
  for (uint32_t i = 0; i < nih + noh; ++i) {
    const call_arg& a = pra[nin + nout + i];
    DmaRegistration reg;
    // A handle must have been registered before the call, and its offset must lie inside the
    // registered length; an offset equal to the length is refused.
    if (!FindDmaRegistration(a.dma.fd, &reg) || a.dma.offset >= reg.len) return RZT_EBADPARM;
    Region* r = i < nih ? inv.add_in_handle() : inv.add_out_handle();
    r->set_fd(a.dma.fd);
    r->set_offset(a.dma.offset);
    // This is the whole registered length, not what is left after the offset; the DSP side maps
    // handles from their start.
    r->set_length(reg.len);
    r->set_map(!(reg.attr & REMOTE_DMA_ATTR_NOMAP));
    Allocation al;
    if (AllocationByFd(a.dma.fd, &al)) r->set_secure(al.secure);
    // Handles registered as not mapped add nothing to the cost of the call.
    if (r->map()) mapped += reg.len;
  }
  int domain = 0;
  std::string iface;
  // The cost is charged before the DSP runs. An unknown session costs nothing here and is refused
  // by the DSP side.
  if (Dsp::Get().SessionDomain(session, &domain, &iface)) Spend(Dsp::Get().CallCostUs(domain, mapped, copied));
  InvocationReply reply;
  if (!reply.ParseFromString(Dsp::Get().Invoke(inv.SerializeAsString()))) return RZT_EFAILED;
  int result = reply.result();
  // Plain output buffers keep their old contents when the call fails. Shared buffers have no such
  // protection, as the DSP writes to them directly.
  if (result == 0) {
    for (auto& c : copy_back) {
      if (c.fd < 0) {
        // A carried output must come back at exactly the length announced; a missing or shorter
        // one fails the call.
        if (c.out_index >= reply.out_bytes_size() || reply.out_bytes(c.out_index).size() != c.len) return RZT_EFAILED;
        std::memcpy(c.to, reply.out_bytes(c.out_index).data(), c.len);
        continue;
      }
      Mapping m(c.fd, 0, c.len);
      if (!m.ok()) return RZT_ENOMEMORY;
      std::memcpy(c.to, m.data(), c.len);
    }
  }
  return result;
}

}  // namespace

bool FindDmaRegistration(int fd, DmaRegistration* out) {
  std::lock_guard<std::mutex> lock(g_mu);
  auto it = T().dma.find(fd);
  if (it == T().dma.end()) return false;
  *out = it->second;
  return true;
}

bool HandleDomain(uint64_t handle, int* domain) {
  uint64_t session = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = T().handles64.find(handle);
    if (it == T().handles64.end()) return false;
    session = it->second;
  }
  // The handle's lock is gone by now, so the session may have been closed meanwhile; the lookup
  // then returns false.
  std::string iface;
  return Dsp::Get().SessionDomain(session, domain, &iface);
}

void DropDmaRegistration(int fd) {
  std::lock_guard<std::mutex> lock(g_mu);
  T().dma.erase(fd);
}

}  // namespace kolbrix

using namespace kolbrix;

extern "C" int remote_handle_open(const char* name, remote_handle* ph) {
  if (!name || !ph || !*name) return RZT_EBADPARM;
  Dsp& dsp = Dsp::Get();
  std::string iface = name;
  int domain = dsp.description().default_domain();
  int rc;
  Fault fault;
  uint64_t session = 0;
  if (dsp.TakeFault("", "remote_handle_open", &fault)) {
    rc = fault.result() ? fault.result() : RZT_EFAILED;
  } else if (!FindModule("lib" + iface + "_skel.so")) {
    rc = RZT_ENOSUCHMOD;
  } else {
    rc = dsp.OpenSession(domain, "lib" + iface + "_skel.so", iface, &session);
  }
  // A handle is issued only once its session exists. On failure *ph is not written, and the note
  // leaves it out.
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(g_mu);
    *ph = T().next++;
    T().handles[*ph] = session;
  }
  Note("open name=" + iface + " domain=" + dsp.DomainName(domain) + " -> " + std::to_string(rc) +
       (rc == 0 ? " handle=" + Hex(*ph) : ""));
  return rc;
}

extern "C" int remote_handle_invoke(remote_handle h, uint32_t sc, call_arg* pra) {
  uint64_t session = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = T().handles.find(h);
    if (it != T().handles.end()) session = it->second;
  }
  if (!session) {
    Note("invoke handle=" + Hex(h) + " sc=" + Hex(sc) + " -> " + std::to_string(RZT_EINVHANDLE));
    return RZT_EINVHANDLE;
  }
  return Invoke(session, sc, pra);
}

// The table entry is removed under the same lock that finds it, so of two threads closing one
// handle only one gets the session; the other gets RZT_EINVHANDLE.
extern "C" int remote_handle_close(remote_handle h) {
  uint64_t session = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = T().handles.find(h);
    if (it != T().handles.end()) {
      session = it->second;
      T().handles.erase(it);
    }
  }
  int rc = session ? Dsp::Get().CloseSession(session) : RZT_EINVHANDLE;
  Note("close handle=" + Hex(h) + " -> " + std::to_string(rc));
  return rc;
}

extern "C" int remote_handle64_open(const char* uri, remote_handle64* ph) {
  if (!uri || !ph) return RZT_EBADPARM;
  Dsp& dsp = Dsp::Get();
  std::string text = uri;
  Uri u;
  int rc = 0;
  int domain = -1;
  uint64_t session = 0;
  Fault fault;
  if (text.empty()) {
    rc = RZT_EBADPARM;
  } else if (!ParseUri(text, &u)) {
    rc = RZT_EBADPARM;
  } else {
    // A name the phone does not have gives -1 and is refused before the fault lookup, so such
    // opens are not counted.
    domain = u.domain.empty() ? dsp.description().default_domain() : dsp.DomainByName(u.domain);
    if (domain < 0) {
      rc = RZT_EBADPARM;
    } else if (dsp.TakeFault("", "remote_handle64_open", &fault)) {
      rc = fault.result() ? fault.result() : RZT_EFAILED;
    } else if (u.attach) {
      // Attach only tells whether the domain allows it. The session is opened separately, under
      // the interface name "attach" and with no module.
      rc = dsp.Attach(domain);
      if (rc == 0) rc = dsp.OpenSession(domain, "", "attach", &session);
    } else {
      std::string iface = InterfaceOf(u);
      if (iface.empty())
        rc = RZT_EBADPARM;
      else if (!FindModule(u.module))
        rc = RZT_ENOSUCHMOD;
      else
        rc = dsp.OpenSession(domain, u.module, iface, &session);
    }
  }
  // The handle is built from a fixed top part, the domain and a running number: the first handle,
  // on domain 3, is 0x5a5d030000001001. Lookups use the whole value and take nothing apart.
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(g_mu);
    // Opaque 64-bit value; the low word is what people print.
    *ph = (0x5a5dull << 48) | (static_cast<uint64_t>(domain) << 40) | T().next64++;
    T().handles64[*ph] = session;
  }
  Note(std::string(u.attach ? "attach" : "open") + " uri=" + text + " -> " + std::to_string(rc) +
       (rc == 0 ? " handle=" + Hex(*ph) : ""));
  return rc;
}

extern "C" int remote_handle64_invoke(remote_handle64 h, uint32_t sc, call_arg* pra) {
  uint64_t session = 0;
  {
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = T().handles64.find(h);
    if (it != T().handles64.end()) session = it->second;
  }
  if (!session) {
    Note("invoke handle=" + Hex(h) + " sc=" + Hex(sc) + " -> " + std::to_string(RZT_EINVHANDLE));
    return RZT_EINVHANDLE;
  }
  return Invoke(session, sc, pra);
}

extern "C" int remote_handle64_close(remote_handle64 h) {
  uint64_t session = 0;
  Fault fault;
  {
    // The entry is only read at this point, unlike in remote_handle_close, because a scripted
    // fault may have to leave the handle usable.
    std::lock_guard<std::mutex> lock(g_mu);
    auto it = T().handles64.find(h);
    if (it != T().handles64.end()) session = it->second;
  }
  int rc;
  // An unknown handle skips the fault lookup, so it neither uses up a count nor hides
  // RZT_EINVHANDLE.
  if (session && Dsp::Get().TakeFault("", "remote_handle64_close", &fault)) {
    // The handle stays open: with skip_work the close even says it worked.
    rc = fault.skip_work() ? fault.result() : (fault.result() ? fault.result() : RZT_EFAILED);
  } else {
    if (session) {
      std::lock_guard<std::mutex> lock(g_mu);
      T().handles64.erase(h);
    }
    rc = session ? Dsp::Get().CloseSession(session) : RZT_EINVHANDLE;
  }
  Note("close handle=" + Hex(h) + " -> " + std::to_string(rc));
  return rc;
}

// The length may reach the page-rounded size: a buffer of 5000 bytes on 4096-byte pages can be
// registered with up to 8192.
extern "C" int remote_register_dma_handle_attr(int fd, uint32_t len, uint32_t attr) {
  Fault fault;
  int rc = 0;
  Allocation al;
  if (Dsp::Get().TakeFault("", "remote_register_dma_handle", &fault))
    rc = fault.result() ? fault.result() : RZT_EFAILED;
  else if (fd < 0 || len == 0 || !AllocationByFd(fd, &al) || len > al.mapped)
    rc = RZT_EBADPARM;  // only shared buffers can be handed to the DSP
  if (rc == 0) {
    std::lock_guard<std::mutex> lock(g_mu);
    // A plain registration of a descriptor registered with attributes
    // (no-map) keeps them: callers register every handle before each call.
    auto it = T().dma.find(fd);
    // After a no-map registration, a second one with attr 0 stays no-map but takes the new length.
    // A nonzero attr replaces the old one.
    uint32_t keep = (attr == 0 && it != T().dma.end()) ? it->second.attr : attr;
    T().dma[fd] = DmaRegistration{len, keep};
  }
  // The note shows the attributes passed in, which can differ from those kept.
  Note("register_dma fd=" + std::to_string(fd) + " len=" + std::to_string(len) + " attr=" + std::to_string(attr) +
       " -> " + std::to_string(rc));
  return rc;
}

// Passing 0 marks this as a plain registration, which preserves attributes set earlier for the
// descriptor.
extern "C" int remote_register_dma_handle(int fd, uint32_t len) { return remote_register_dma_handle_attr(fd, len, 0); }
