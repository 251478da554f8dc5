// Boot-mode and regional-pack commands (subsystem 11, code 53). The boot
// modes are two properties; the regional packs are listed by an XML file on
// the vendor partition and chosen by running the pack switcher between two
// remounts of /system.
#include <fcntl.h>
#include <libxml/parser.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "cutils/properties.h"
#include "devroot/devroot.h"
#include "diag/diag.h"
#include "logwrap/logwrap.h"
#include "morbrin.h"
#include "packet.h"

namespace {

constexpr uint16_t kSubsys = 11;
constexpr uint16_t kCode = 53;
const char kConfPath[] = "/system/vendor/speccfg/carrier_regional_pack_conf.xml";
const char kSpecPath[] = "/system/vendor/speccfg/spec";
const char kSwitcher[] = "/vendor/bin/regional_pack_switch";
// Far above any real pack list; keeps a runaway file out of memory.
constexpr off_t kMaxConfBytes = 1 << 20;
// A table entry with this id ends the search in ffbm_get_regional_pack; entries after it are not
// compared.
constexpr int kEndOfList = 128;

enum Op : uint16_t { kSetMode = 0, kGetMode = 1, kSetPack = 2, kGetPack = 3 };
// The operand is the single byte at offset 10, so 11 bytes must be present. The operation itself
// sits at offset 4.
constexpr uint16_t kOperandEnd = 11;  // request bytes a set operation reads

// An absent attribute stays nullopt rather than becoming an empty string: a pack without a setting
// is passed over in the lookup, and one without a command string cannot be chosen.
struct regional_pack_node {
  int32_t regional_pack_id = 0;
  std::optional<std::string> regional_pack_setting;
  std::optional<std::string> regional_pack_cmd_string;
};

// Built by the last set-regional-pack that got as far as the table; read by
// get-regional-pack. Both run on the diag thread only.
std::vector<regional_pack_node> regional_pack_nodes;
int regional_pack_nodes_n = 0;
bool regional_pack_loaded = false;
// conf_root points into conf_doc and dies with it, so the two are set and cleared together.
xmlDocPtr conf_doc = nullptr;
xmlNodePtr conf_root = nullptr;

struct Mode {
  const char* value;
  const char* log;
};
// The order is the protocol: a set request's mode number indexes this table, 0 for normal, 1 for
// ffbm and 2 for vost, the same numbers get_mode reports.
const Mode kModes[] = {
    {"normal", "Setting bootmode to Normal mode"},
    {"ffbm", "Setting bootmode to FFBM"},
    {"vost", "Setting bootmode to VOST"},
};

uint8_t* Alloc(unsigned size) { return static_cast<uint8_t*>(diagpkt_subsys_alloc(kSubsys, kCode, size)); }

// The status takes bytes 10 and 11 of a response, which is why the smallest one allocated here has
// 12 bytes.
void SetStatus(uint8_t* rsp, uint16_t status) { PutU16(rsp + 10, status); }

// Counts elements only, skipping text and comments; a null root counts as 0. LoadTable sizes its
// vector by this count, so its filling loop has to apply the same filter.
size_t ElementChildren(xmlNodePtr root) {
  size_t n = 0;
  for (xmlNodePtr c = root ? root->children : nullptr; c; c = c->next)
    if (c->type == XML_ELEMENT_NODE) ++n;
  return n;
}

// xmlGetProp hands over an allocated copy, which is freed here once the string holds its own.
std::optional<std::string> Attribute(xmlNodePtr node, const char* name) {
  xmlChar* v = xmlGetProp(node, reinterpret_cast<const xmlChar*>(name));
  if (!v) return std::nullopt;
  std::string s(reinterpret_cast<const char*>(v));
  xmlFree(v);
  return s;
}

// Decimal value as the C library reads it, held in 32 bits.
int32_t DecimalId(const std::optional<std::string>& text) {
  if (!text) return 0;
  // Missing text or text without digits gives 0, and trailing characters are ignored, so "12abc"
  // is 12. Values outside 32 bits are clamped: "3000000000" becomes 2147483647.
  long long v = std::strtoll(text->c_str(), nullptr, 10);
  if (v > INT32_MAX) return INT32_MAX;
  if (v < INT32_MIN) return INT32_MIN;
  return static_cast<int32_t>(v);
}

// For log arguments: a missing value prints as nothing, since %s must not be given a null pointer.
const char* Text(const std::optional<std::string>& s) { return s ? s->c_str() : ""; }

std::string XmlErrorText() {
  const xmlError* e = xmlGetLastError();
  std::string s = e && e->message ? e->message : "no document";
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// The pack switcher takes the string as one argument; it must still look
// like a pack name.
bool ValidCommandString(const std::optional<std::string>& s) {
  if (!s || s->empty() || s->size() > 127) return false;
  for (char c : *s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

void Run(std::vector<const char*> argv) {
  int status = 0;
  logwrap_fork_execvp(static_cast<int>(argv.size()), argv.data(), &status);
}

// Whole file, bounded; false with errno set.
bool ReadConf(const std::string& path, std::string* out) {
  base::UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return false;
  struct stat st;
  if (fstat(fd.get(), &st) != 0) return false;
  // Exactly 1048576 bytes are still accepted. errno is set by hand because the caller logs the
  // reason from it.
  if (st.st_size > kMaxConfBytes) {
    errno = EFBIG;
    return false;
  }
  out->clear();
  char buf[8192];
  for (;;) {
    ssize_t r = read(fd.get(), buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (r == 0) break;
    out->append(buf, static_cast<size_t>(r));
    // Checked again on the bytes really read, since the file can grow after fstat or report a size
    // that does not match its content.
    if (out->size() > static_cast<size_t>(kMaxConfBytes)) {
      errno = EFBIG;
      return false;
    }
  }
  return true;
}

void ReleaseConf() {
  if (conf_doc) xmlFreeDoc(conf_doc);
  conf_doc = nullptr;
  conf_root = nullptr;
}

// Loads the pack table; false (logged) when there is none to choose from.
bool LoadTable() {
  std::string path = devroot::Path(kConfPath);
  struct stat st;
  bool loaded = false;
  if (stat(path.c_str(), &st) == 0 && load_regional_pack_conf() == 0) {
    if (ElementChildren(conf_root) > 0) {
      loaded = true;
    } else {
      ALOGE("No log entry in log configuration file. Revert to default configuration file.");
      ReleaseConf();
      xmlCleanupParser();
    }
  }
  // Reached after a missing, unreadable or childless file. The same path is loaded once more, and
  // only when that also yields no elements is the result false.
  if (!loaded) {
    if (load_regional_pack_conf() != 0) {
      ALOGE("read config xml failed");
      return false;
    }
    if (ElementChildren(conf_root) == 0) {
      ALOGE("No log entry in log configuration file.");
      ALOGE("read config xml failed");
      ReleaseConf();
      return false;
    }
  }
  size_t n = ElementChildren(conf_root);
  ALOGE("regional_pack_nodes_n is %d \n", static_cast<int>(n));
  // The new table is built aside and moved in at the end, so a failed load leaves the previous one
  // for ffbm_get_regional_pack. Its strings are copies and do not depend on conf_doc.
  std::vector<regional_pack_node> nodes;
  try {
    nodes.resize(n);
  } catch (const std::bad_alloc&) {
    ALOGE("Can't allocate memory for regional_pack_nodes. err:%s", std::strerror(ENOMEM));
    std::exit(-1);
  }
  size_t i = 0;
  for (xmlNodePtr c = conf_root->children; c; c = c->next) {
    if (c->type != XML_ELEMENT_NODE) continue;
    // File order fixes the position, and the position is what a set request selects by; the id
    // plays no part in that choice.
    regional_pack_node& e = nodes[i++];
    e.regional_pack_id = DecimalId(Attribute(c, "regional_pack_id"));
    e.regional_pack_setting = Attribute(c, "regional_pack_setting");
    e.regional_pack_cmd_string = Attribute(c, "regional_pack_cmd_string");
    ALOGE("regional_pack_id is %d , regional_pack_setting is %s, regional_pack_cmd_string is %s \n", e.regional_pack_id,
          Text(e.regional_pack_setting), Text(e.regional_pack_cmd_string));
  }
  regional_pack_nodes = std::move(nodes);
  regional_pack_nodes_n = static_cast<int>(n);
  regional_pack_loaded = true;
  return true;
}

}  // namespace

int load_regional_pack_conf() {
  // A fresh load replaces the document the last one kept. Messages name the
  // file as the phone does.
  ReleaseConf();
  std::string path = devroot::Path(kConfPath);
  std::string text;
  if (!ReadConf(path, &text)) {
    ALOGE("Can't open xml file (%s). err is %s", kConfPath, std::strerror(errno));
    return -1;
  }
  // Recover from small faults, drop blank text; never substitute entities,
  // load a DTD or reach the network.
  int options = XML_PARSE_RECOVER | XML_PARSE_NOBLANKS | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;
  // Clears any older error, so that XmlErrorText can only report one from this parse.
  xmlResetLastError();
  // The cast to int cannot overflow, as ReadConf stops at 1 MiB.
  xmlDocPtr doc = xmlReadMemory(text.data(), static_cast<int>(text.size()), path.c_str(), "UTF-8", options);
  if (!doc) {
    ALOGE("Can't open xml file (%s). err is %s", kConfPath, XmlErrorText().c_str());
    return -1;
  }
  xmlNodePtr root = xmlDocGetRootElement(doc);
  if (!root) {
    // The message is copied first, because it belongs to libxml and the cleanup below may release
    // it.
    std::string why = XmlErrorText();
    xmlFreeDoc(doc);
    xmlCleanupParser();
    ALOGE("Can't read root node. err is %s", why.c_str());
    return -1;
  }
  // From here the globals own the document, until ReleaseConf or the next load frees it. On every
  // failure above both are null.
  conf_doc = doc;
  conf_root = root;
  return 0;
}

int get_mode(void* response) {
  if (!response) {
    ALOGE("Invalid argument to get_mode");
    return -1;
  }
  auto* rsp = static_cast<uint8_t*>(response);
  char mode[PROPERTY_VALUE_MAX];
  property_get("ro.bootmode", mode, "");
  uint8_t current;
  // The running mode needs the full suffix: ffbm-00 and ffbm-01 give 1, while ffbm-02 is reported
  // as 2 together with vost. Everything else, a bare "ffbm" included, gives 0.
  if (std::strncmp(mode, "ffbm-00", 7) == 0 || std::strncmp(mode, "ffbm-01", 7) == 0) {
    current = 1;
    ALOGI("Current mode : ffbm");
  } else if (std::strncmp(mode, "ffbm-02", 7) == 0 || std::strncmp(mode, "vost", 4) == 0) {
    current = 2;
    ALOGI("Current mode : vost");
  } else {
    current = 0;
    ALOGI("Current mode : hlos");
  }
  rsp[12] = current;

  // This is the property ffbm_set_mode writes. When it is unset the default "unknown" applies, and
  // the next mode is reported as equal to the current one.
  property_get("vendor.sys.boot_mode", mode, "unknown");
  if (std::strncmp(mode, "ffbm", 4) == 0) {
    rsp[14] = 1;
    ALOGI("Next mode : ffbm");
  } else if (std::strncmp(mode, "vost", 4) == 0) {
    rsp[14] = 2;
    ALOGI("Next mode : vost");
  } else if (std::strncmp(mode, "normal", 6) == 0) {
    rsp[14] = 0;
    ALOGI("Next mode : hlos");
  } else if (std::strncmp(mode, "unknown", 7) == 0) {
    rsp[14] = current;
    ALOGI("Next mode is current mode");
  }
  return 0;
}

void* ffbm_set_mode(const void* request) {
  uint8_t* rsp = Alloc(12);
  if (!rsp) {
    ALOGE("Failed to allocate response packet");
    return nullptr;
  }
  uint8_t raw = static_cast<const uint8_t*>(request)[10];
  // Read as signed, so bytes from 0x80 up turn negative and are refused along with 3 and above.
  // The log shows the raw byte: 0xff is refused as -1 but printed as 255.
  auto mode = static_cast<int8_t>(raw);
  if (mode < 0 || mode > 2) {
    ALOGI("Unknown boot mode recieved");
    ALOGI("Failed to set mode %d", raw);
    SetStatus(rsp, 1);
  } else {
    ALOGI("%s", kModes[mode].log);
    property_set("vendor.sys.boot_mode", kModes[mode].value);
    SetStatus(rsp, 0);
  }
  return rsp;
}

void* ffbm_get_mode() {
  ALOGI("In ffbm_get_mode");
  uint8_t* rsp = Alloc(16);
  if (!rsp) {
    ALOGE("Failed to allocate response packet");
    return nullptr;
  }
  if (get_mode(rsp) != 0) {
    ALOGE("Failed to get boot mode info");
    SetStatus(rsp, 1);
  } else {
    SetStatus(rsp, 0);
  }
  // get_mode writes the mode numbers to bytes 12 and 14 only; the byte after each is cleared here.
  rsp[13] = 0;
  rsp[15] = 0;
  return rsp;
}

void* ffbm_set_regional_pack(const void* request) {
  uint8_t* rsp = Alloc(12);
  if (!rsp) {
    ALOGE("Failed to allocate response packet");
    return nullptr;
  }
  uint8_t* mode = Alloc(16);  // only for get_mode; never sent
  if (!mode) {
    ALOGE("Failed to allocate get_mode_rsp response packet");
    // rsp is not going to be returned, so it has to be released here.
    diagpkt_free(rsp);
    return nullptr;
  }
  get_mode(mode);
  uint8_t current = mode[12];
  diagpkt_free(mode);

  // Failure is the starting assumption, so each early return below already carries status 1; only
  // reaching the end changes it to 0.
  SetStatus(rsp, 1);
  if (current != 1) {
    ALOGE("Cannot set regional pack in normal android mode, please switch to FFBM mode for the operation");
    return rsp;
  }
  // The table is read afresh for each request that gets this far, so edits to the file take effect
  // without a restart.
  if (!LoadTable()) return rsp;
  unsigned index = static_cast<const uint8_t*>(request)[10];
  // The operand is a zero-based position, not a pack id: with three packs, 0 to 2 are accepted. An
  // index out of range returns before anything is mounted.
  if (index > 128 || index >= static_cast<unsigned>(regional_pack_nodes_n)) return rsp;
  const regional_pack_node& e = regional_pack_nodes[index];
  if (!ValidCommandString(e.regional_pack_cmd_string)) {
    ALOGE("Refusing regional pack %d: its command string is missing or not a pack name", e.regional_pack_id);
    return rsp;
  }
  // The order matters: the switcher runs while /system is writable, and the last step makes it
  // read-only again.
  Run({"mount", "-o", "remount,rw", "/system"});
  ALOGI("Setting regional pack to %s", e.regional_pack_cmd_string->c_str());
  Run({kSwitcher, e.regional_pack_cmd_string->c_str()});
  Run({"mount", "-o", "remount,ro", "/system"});
  SetStatus(rsp, 0);
  return rsp;
}

void* ffbm_get_regional_pack() {
  ALOGI("In ffbm_get_regional_pack");
  uint8_t* rsp = Alloc(14);
  if (!rsp) {
    ALOGE("Failed to allocate response packet");
    return nullptr;
  }
  // Failures still send a response, the same buffer with status 1; null is kept for a failed
  // allocation.
  auto fail = [rsp]() {
    ALOGE("Failed to get region pack ID info");
    SetStatus(rsp, 1);
    return rsp;
  };
  base::UniqueFd fd(open(devroot::Path(kSpecPath).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    ALOGE("cannot open regional setting file");
    return fail();
  }
  char text[129] = {};
  ssize_t n = read(fd.get(), text, 128);
  fd.reset();
  if (n <= 0) {
    ALOGE("read regional setting file failed");
    return fail();
  }
  // A full read of 128 bytes gives up its last byte to the terminator, leaving 127 characters; a
  // read of 20 bytes is terminated at index 20.
  text[n == 128 ? 127 : n] = '\0';
  // A wrong header is only logged; the text after the first eight characters is used all the same.
  if (std::strncmp(text, "strSpec=", 8) != 0) ALOGE("spec file header error");
  // The setting follows the 8-character header; a shorter text has none.
  const char* setting = std::strlen(text) >= 8 ? text + 8 : "";

  const regional_pack_node* match = nullptr;
  // Until a set request has loaded the table there is nothing to search, and the answer is a
  // failure even if the spec file is fine.
  if (regional_pack_loaded) {
    for (const auto& e : regional_pack_nodes) {
      if (e.regional_pack_id == kEndOfList) break;
      // Only as many characters as the pack's setting has are compared, so a trailing newline in
      // the file does no harm: "abc" matches "abc\n". The first match in file order wins, so a
      // setting that begins another one takes precedence if listed earlier.
      if (e.regional_pack_setting &&
          std::strncmp(setting, e.regional_pack_setting->c_str(), e.regional_pack_setting->size()) == 0) {
        match = &e;
        break;
      }
    }
  }
  if (!match) {
    ALOGE("not found regional pack id");
    return fail();
  }
  rsp[12] = static_cast<uint8_t>(match->regional_pack_id);
  ALOGI("current setting %s, regional_pack_id=%d", match->regional_pack_setting->c_str(), match->regional_pack_id);
  SetStatus(rsp, 0);
  return rsp;
}

void* ffbm_diag_mode_handler(void* request, uint16_t length) {
  ALOGI("In ffbm_diag_mode_handler");
  if (!request) return nullptr;
  const auto* req = static_cast<const uint8_t*>(request);
  // Never read past the request: too short for its operation or operand is
  // a bad length.
  if (length < 6) return diagpkt_err_rsp(DIAG_BAD_LEN_F, request, length);
  uint16_t op = GetU16(req + 4);
  // Only the two set operations read the operand, so the get operations are accepted from six
  // bytes on. The set functions rely on this check and do not test the length themselves.
  if ((op == kSetMode || op == kSetPack) && length < kOperandEnd)
    return diagpkt_err_rsp(DIAG_BAD_LEN_F, request, length);
  switch (op) {
    case kSetMode: return ffbm_set_mode(request);
    case kGetMode: return ffbm_get_mode();
    case kSetPack: return ffbm_set_regional_pack(request);
    case kGetPack: return ffbm_get_regional_pack();
    default: return nullptr;
  }
}
