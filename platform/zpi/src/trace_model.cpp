// Trace control service: checks each request's items against the service's
// own layout, journals them decoded, and answers with the result item and
// whatever the description scripts for that instance and message.
#include <cstdio>
#include <string>
#include <vector>

#include "devroot/sim.h"
#include "items.h"
#include "zpi/client.h"
#include "zpi/sim_modem.h"

namespace zpi_sim {

namespace {

// Numbers and bytes must match their size exactly, while text may be shorter than its bound.
enum Kind { kUint, kBytes, kText };

struct ItemLayout {
  unsigned type;
  Kind kind;
  unsigned size;  // bytes, or the text bound
};

// The result item is common to all answers and so is not listed. The request list decides what is
// accepted; the response list only sets the width of scripted numbers.
struct MessageLayout {
  unsigned msg_id;
  std::vector<ItemLayout> request;
  std::vector<ItemLayout> response;  // beyond the result
};

const MessageLayout kLayouts[] = {
    {0x20, {}, {{0x10, kUint, 4}}},
    {0x21, {{0x01, kUint, 4}}, {}},
    {0x22, {{0x01, kUint, 4}}, {{0x10, kUint, 4}}},
    {0x23, {{0x01, kUint, 4}, {0x02, kUint, 4}}, {}},
    {0x24, {}, {{0x10, kBytes, 32}}},
    {0x25, {{0x01, kUint, 4}}, {}},
    {0x26, {}, {{0x10, kText, 12}}},
    {0x27, {{0x01, kUint, 4}}, {{0x10, kUint, 4}}},
    {0x28, {{0x01, kUint, 4}, {0x02, kUint, 4}}, {}},
    {0x29, {{0x01, kUint, 4}, {0x02, kUint, 1}, {0x03, kUint, 8}}, {}},
    {0x2A, {{0x01, kUint, 4}, {0x02, kUint, 4}}, {}},
    {0x2B, {}, {{0x10, kUint, 4}}},
    {0x2C, {{0x01, kUint, 4}}, {}},
    {0x2D, {{0x01, kUint, 4}}, {}},
    {0x2E, {{0x01, kText, 128}}, {{0x10, kText, 128}}},
    {0x2F, {{0x01, kText, 128}}, {}},
};

// Type numbers are separate for each direction, so a request may use 0x02 for an item of its own.
constexpr unsigned kResultItem = 0x02;
constexpr unsigned kMalformed = 0x01;
constexpr unsigned kNotSupported = 0x5E;

// Reads the value little-endian and prints two digits per byte, so the width shows in the journal:
// 05 00 00 00 becomes 0x00000005. The request layouts keep numbers within the eight bytes that n
// holds.
std::string Number(const std::string& v) {
  unsigned long long n = 0;
  for (size_t i = 0; i < v.size(); ++i)
    n |= static_cast<unsigned long long>(static_cast<unsigned char>(v[i])) << (8 * i);
  char b[32];
  std::snprintf(b, sizeof b, "0x%0*llx", static_cast<int>(v.size() * 2), n);
  return b;
}

// Quotes and backslashes are escaped as well, so the end of a value stays clear: a"b is written
// "a\x22b".
std::string Quoted(const std::string& v) {
  std::string s = "\"";
  for (char c : v) {
    if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
      s += c;
    } else {
      char b[8];
      // The cast keeps a byte such as 0x80 at two digits instead of sign-extending it.
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(c));
      s += b;
    }
  }
  return s + "\"";
}

// Little-endian with zeros beyond the eighth byte, so a number scripted for a 32-byte item fills
// its start; stopping at 8 also avoids shifting by 64 or more.
std::string Width(uint64_t v, unsigned size) {
  std::string s(size, '\0');
  for (unsigned i = 0; i < size && i < 8; ++i) s[i] = static_cast<char>(v >> (8 * i));
  return s;
}

// Items of the request, as the service reads them; false when they are not
// what the message takes.
bool Decoded(const MessageLayout& m, const std::vector<Item>& items, std::string* text) {
  // A mismatch does not end the loop, so the journal shows every item, the bad ones marked with a
  // question mark.
  bool ok = items.size() == m.request.size();
  for (const auto& it : items) {
    const ItemLayout* l = nullptr;
    for (const auto& x : m.request)
      if (x.type == it.type) l = &x;
    char t[8];
    std::snprintf(t, sizeof t, " 0x%02x=", it.type);
    if (!l || (l->kind == kText ? it.value.size() > l->size : it.value.size() != l->size)) {
      ok = false;
      *text += std::string(t) + "?" + Quoted(it.value);
      continue;
    }
    *text += std::string(t) + (l->kind == kText ? Quoted(it.value) : Number(it.value));
  }
  return ok;
}

}  // namespace

int TraceModel(ModemContext& ctx, const Request& req, std::string* response) {
  char head[48];
  std::snprintf(head, sizeof head, "instance=%u msg=0x%x", req.instance, req.msg_id);
  std::string line = head;
  const MessageLayout* m = nullptr;
  for (const auto& l : kLayouts)
    if (l.msg_id == req.msg_id) m = &l;
  std::vector<Item> items;
  unsigned result = 0, error = 0;
  if (!m) {
    result = 1;
    error = kNotSupported;
    line += " not supported";
  } else if (!SplitItems(req.record, &items) || !Decoded(*m, items, &line)) {
    result = 1;
    error = kMalformed;
    line += " malformed";
  }
  // Written before the script is looked up, so refused and unanswered requests are journalled too.
  // When the bytes do not split, the line holds no items.
  devroot::sim::Journal("trace", line);

  const TraceResponse* script = nullptr;
  // The first match wins, and an entry without an instance fits all of them, so one for a single
  // instance must stand before the general one.
  for (const auto& r : ctx.description().trace().response()) {
    if (r.msg_id() != req.msg_id || (r.has_instance() && r.instance() != req.instance)) continue;
    script = &r;
    break;
  }
  // A request the service cannot read is refused whatever is scripted.
  if (result != 0) script = nullptr;
  std::vector<Item> out;
  if (script) {
    if (script->no_answer()) {
      ctx.NoAnswer();
      return ZPI_NO_ERR;
    }
    result = script->result();
    error = script->error();
  }
  // The result item goes first in every answer; not supported gives the value 01 00 5E 00.
  out.push_back({kResultItem, Width(result, 2) + Width(error, 2)});
  if (script) {
    if (script->has_tag()) out.push_back({0x10, script->tag()});
    for (const auto& it : script->item()) {
      // Four bytes unless the layout gives the item another size. m is set here, because an
      // unknown message has already cleared script.
      unsigned size = 4;
      for (const auto& l : m->response)
        if (l.type == it.type() && l.kind != kText) size = l.size;
      if (it.has_raw())
        out.push_back({it.type(), it.raw()});
      else if (it.has_text())
        out.push_back({it.type(), it.text()});
      else
        out.push_back({it.type(), Width(it.value(), size)});
    }
  }
  *response = JoinItems(out);
  return ZPI_NO_ERR;
}

}  // namespace zpi_sim
