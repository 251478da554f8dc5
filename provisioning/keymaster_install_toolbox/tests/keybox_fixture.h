#pragma once
// Builds keybox XML files for tests from the committed root certificates
// and keys (production or test hierarchy), and edits them into every
// malformed shape the scanner has to refuse.
#include <string>
#include <vector>

namespace keybox_fixture {

enum class Hierarchy { kProduction, kTest };

struct Keybox {
  std::string device_id;
  bool rsa_first = false;        // key order in the file
  bool foreign_rsa_key = false;  // the RSA private key does not match its certificate
};

struct File {
  Hierarchy hierarchy = Hierarchy::kProduction;
  std::vector<Keybox> keyboxes;
  // Written as the keybox count; empty: the real count.
  std::string count;
  // Line end and indentation of every line.
  std::string eol = "\n";
  std::string indent;
};

// The XML text.
std::string Build(const File& file);

// Replaces the first occurrence of from (which must exist) by to.
std::string Replace(std::string text, const std::string& from, const std::string& to);

// The DER of a root of the hierarchy.
std::string RootDer(Hierarchy h);

}  // namespace keybox_fixture
