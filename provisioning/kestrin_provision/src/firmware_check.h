#pragma once
#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zyb/app_client.h"
#include "zyb/tamber_client_interface.h"

namespace kestrin_provision {

enum class ImageKindId { kKestrin, kFerromont };

// One kind of firmware image, chosen by the exact size of the file.
struct ImageKind {
  ImageKindId id;
  uint32_t size;
  uint32_t half;
  uint32_t trailer_offset;
  // Header offsets the last search of an image of this kind found, or -1.
  int64_t rw_a = -1;
  int64_t rw_b = -1;
};

// The kind of the last image loaded in this run, or null.
const ImageKind* LoadedImageKind();
// The chip's board flavour found by the currency check, or null (none).
const char* ChipFlavour();

// The chip runs firmware at least as new as the vendor image.
bool EnsureKestrinIsUpdated(zyb::TamberClientInterface& client,
                            std::chrono::milliseconds init_wait = std::chrono::milliseconds(30000));

// True for status 0; otherwise prints the status and its meaning.
bool is_app_success(uint32_t status);

// path is a device path. On success also selects the image kind and finds
// the RW_A and RW_B headers in the image.
std::pair<std::vector<uint8_t>, bool> read_image_from_file(const char* path);

// 0 when compared (or skipped with a message), 1 when the chip could not be
// asked. *newer is set only when the headers were compared.
int do_newer_rw(zyb::AppClient& app, const std::vector<uint8_t>& image, bool* newer, std::string* expected_version);

// Board flavour of a 1024-byte RW header, or null.
const char* ClassifyFlavour(const uint8_t* header);

}  // namespace kestrin_provision
