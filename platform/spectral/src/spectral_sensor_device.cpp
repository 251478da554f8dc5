// Simulated VD6281 behind the spectral sensor library. Create() may run
// during static initialisation (the tool keeps its device object in a
// global), so it only reads files and needs nothing else set up first.
#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/hex.h"
#include "devroot/devroot.h"
#include "devroot/sim.h"
#include "spectral/SpectralSensorDevice.h"
#include "spectral_sim.pb.h"

namespace {

const char kDescription[] = "/sim/spectral.textproto";
const char kState[] = "/sim/spectral_state.textproto";
const char kTunnelDump[] = "/data/vendor/spectral/sprevo_dump.raw";
// One register for each value of a uint8_t, so the register calls can index without a range check.
constexpr size_t kRegisters = 256;
constexpr size_t kMinFlickerBuffer = 16000;
// Differs from the -1 of an ordinary refusal, so the journal shows that the set-up files are at
// fault.
constexpr int kBadDescription = -5;

// Used when the description lists no exposure steps of its own.
const uint32_t kExposureSteps[] = {49,    98,    196,   392,    784,    1568,   3136,   6271,
                                   12543, 25086, 50171, 100342, 200684, 401369, 802738, 1605475};
// Used when the description lists no gain steps. The order matters only for ties in Nearest, where
// the earlier and here larger step wins: 0x02EA is 106 away from both 0x0354 and 0x0280 and gives
// 0x0354.
const uint32_t kGainSteps[] = {0x42AB, 0x3200, 0x2154, 0x1900, 0x10AB, 0x0A00, 0x0723, 0x0500,
                               0x0354, 0x0280, 0x01AB, 0x0140, 0x0100, 0x00D4, 0x00B5, 0x0000};
const uint32_t kAlsValues[] = {0x1F400, 0x2EE00, 0x17700, 0x4E200, 0x3200, 0x3E800};
const uint32_t kAlsRaw[] = {0xC800, 0x12C00, 0x9600, 0x1F400, 0x1400, 0x19000};

// Register and pattern bytes as the description writes them: "70 bb".
bool HexDecode(const std::string& hex, std::string* out) { return base::HexDecode(hex, out, " :\t\n"); }

std::string HexEncode(const std::string& bytes) { return base::HexEncode(bytes, " "); }

// Scans all steps, so they need not be sorted, and works on the arrays above as well as on a
// repeated field of the description. A request beyond either end gets the end step: 2000000 us
// gives 1605475. No steps at all would give 0, so callers test for that first.
template <typename Steps>
uint32_t Nearest(const Steps& steps, uint32_t requested) {
  uint32_t best = 0;
  uint64_t best_distance = UINT64_MAX;
  for (uint32_t s : steps) {
    uint64_t d = s > requested ? uint64_t{s} - requested : uint64_t{requested} - s;
    // Strictly less, so the first of two equally near steps is kept: 147 is 49 away from both 98
    // and 196 and gives 98.
    if (d < best_distance) {
      best = s;
      best_distance = d;
    }
  }
  return best;
}

}  // namespace

// Everything behind one device object. state is written to disk by Save and read back by Load, so
// power, registers and capture mode outlive the object; the call counts, poll counts and the
// sprevo, tunnel and detection flags start afresh with each object.
struct SpectralSensorDevice::Impl {
  spectralsim::Description desc;
  spectralsim::State state;
  // Set when Load fails; from then on Fault turns away each call that passes through it.
  bool bad = false;
  std::string registers;  // kRegisters bytes
  // Calls made so far by operation name, for faults that hit the nth call.
  std::map<std::string, uint32_t> calls;
  // Polls since the last VD6281_Start, which sets both back to 0.
  uint32_t als_polls = 0, flicker_polls = 0;
  bool sprevo = false, tunnel = false, detection = false;
  // Sized once in Load and not resized later, so the pointer given out by
  // VD6281_GetFlickerDataBuffer holds until Destroy.
  std::vector<uint8_t> flicker;
  // Allocated with strdup and owned here; callers of VD6281_GetUid only borrow it.
  char* uid = nullptr;

  // Builds the device in layers: zeroed registers, then the description's values, then a saved
  // state in their place if there is one. A failure is printed, sets bad and leaves the rest
  // unloaded.
  void Load() {
    std::string error;
    if (devroot::sim::LoadStateFile(kDescription, &desc, &error) == devroot::sim::StateFile::kUnreadable) {
      std::fprintf(stderr, "spectral: %s: %s\n", kDescription, error.c_str());
      bad = true;
      return;
    }
    registers.assign(kRegisters, '\0');
    std::string initial;
    // Without registers_hex, register 0 starts as 0x70, register 1 as 0xbb and the others as 0.
    if (!HexDecode(desc.has_registers_hex() ? desc.registers_hex() : "70 bb", &initial)) {
      std::fprintf(stderr, "spectral: %s: bad registers_hex\n", kDescription);
      bad = true;
      return;
    }
    // Holds only until a saved state is found, which brings its own power setting.
    state.set_powered(desc.powered());
    spectralsim::State saved;
    if (devroot::sim::LoadStateFile(kState, &saved, &error) == devroot::sim::StateFile::kUnreadable) {
      std::fprintf(stderr, "spectral: %s: %s\n", kState, error.c_str());
      bad = true;
      return;
    }
    // A saved state counts only when it carries the powered field. It then replaces the whole
    // state, and its registers take the place of the description's instead of being merged with
    // them.
    if (saved.IsInitialized() && saved.has_powered()) {
      state = saved;
      if (!HexDecode(state.registers_hex(), &initial)) initial.clear();
    }
    // Replaces as many bytes as it inserts, so registers keeps its 256 bytes: a shorter list
    // leaves the tail at zero and a longer one is cut off.
    registers.replace(0, std::min(initial.size(), kRegisters), initial, 0, std::min(initial.size(), kRegisters));
    std::string pattern;
    if (!HexDecode(desc.flicker_data_hex(), &pattern)) {
      std::fprintf(stderr, "spectral: %s: bad flicker_data_hex\n", kDescription);
      bad = true;
      return;
    }
    // One zero byte keeps the modulo below from dividing by zero.
    if (pattern.empty()) pattern.assign(1, '\0');
    // The description can make the buffer larger but not smaller than the 16000 bytes the header
    // promises.
    flicker.resize(std::max<size_t>(desc.flicker_buffer_bytes(), kMinFlickerBuffer));
    // Repeats the pattern to the end of the buffer: with three pattern bytes, byte 4 of the buffer
    // is pattern byte 1.
    for (size_t i = 0; i < flicker.size(); ++i) flicker[i] = static_cast<uint8_t>(pattern[i % pattern.size()]);
  }

  // Registers live as raw bytes outside state, so their hex form is refreshed here right before
  // writing. Methods that change state or registers call this before they report success.
  void Save() {
    state.set_registers_hex(HexEncode(registers));
    devroot::sim::SaveTextProto(kState, state);
  }

  // Counts the call; a scripted fault's result, or 0 to go on.
  int Fault(const std::string& op, bool* faulted) {
    *faulted = false;
    // Comes before the counting, so calls on a badly described device do not advance the counts.
    if (bad) {
      *faulted = true;
      return kBadDescription;
    }
    // Counts from 1, and also counts calls that are refused later for a foreign device or missing
    // power.
    uint32_t n = ++calls[op];
    for (const auto& f : desc.fault()) {
      // nth 0 hits every call of the operation, nth 3 just the third. The first matching entry in
      // the description wins.
      if (f.op() == op && (f.nth() == 0 || f.nth() == n)) {
        *faulted = true;
        // The result may itself be 0, which is why faulted is reported separately: the call still
        // ends early then.
        return f.result();
      }
    }
    return 0;
  }
};

namespace {

// Gives lines such as "VD6281_Stop mode=2 -> 0".
void Journal(const std::string& op, const std::string& args, long long rc) {
  std::string line = op;
  if (!args.empty()) line += " " + args;
  line += " -> " + std::to_string(rc);
  devroot::sim::Journal("spectral", line);
}

std::string Args(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// The format attribute on the declaration lets the compiler check the arguments against fmt. Text
// beyond 255 characters is cut off.
std::string Args(const char* fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

}  // namespace

// Returns an object even when Load failed; the error then shows as -5 from the calls that follow.
SpectralSensorDevice* SpectralSensorDevice::Create() {
  auto* d = new SpectralSensorDevice();
  d->impl_ = new Impl();
  d->impl_->Load();
  // The handle is just the address of Impl. Methods compare it with the device they are given and
  // do not look through it.
  d->dev = d->impl_;
  Journal("Create", "", 0);
  return d;
}

// Impl has no destructor of its own, so the strdup copy must be freed before Impl goes.
SpectralSensorDevice::~SpectralSensorDevice() {
  std::free(impl_->uid);
  delete impl_;
}

void SpectralSensorDevice::Destroy() {
  Journal("Destroy", "", 0);
  // Works because the constructor is private and Create allocates with new, so objects of this
  // class are on the heap.
  delete this;
}

// The common prologue: journal and return on a fault or a foreign device.
#define SPECTRAL_ENTER(op, args, device) \
  bool faulted_ = false;                 \
  int rc_ = impl_->Fault(op, &faulted_); \
  if (!faulted_ && (device) != dev) {    \
    rc_ = -1;                            \
    faulted_ = true;                     \
  }                                      \
  if (faulted_) {                        \
    Journal(op, args, rc_);              \
    return rc_;                          \
  }

// Takes no device, so it hands its own dev to the prologue, whose device check then passes. The
// other methods without a device parameter do the same.
int SpectralSensorDevice::VD6281_Enable(bool on) {
  std::string args = Args("on=%d", on ? 1 : 0);
  SPECTRAL_ENTER("VD6281_Enable", args, dev);
  impl_->state.set_powered(on);
  // -1 stands for no capture and matches none of the modes, so the ALS and flicker reads are
  // refused until the next VD6281_Start. Registers, gain and exposure are kept.
  if (!on) impl_->state.set_capture_mode(-1);
  impl_->Save();
  Journal("VD6281_Enable", args, 0);
  return 0;
}

// Changes nothing; it succeeds only when the device is powered, so VD6281_Enable(true) has to come
// first unless the loaded state is already powered.
int SpectralSensorDevice::VD6281_Init(VD6281_Dev_t device) {
  SPECTRAL_ENTER("VD6281_Init", "", device);
  int rc = impl_->state.powered() ? 0 : -1;
  Journal("VD6281_Init", "", rc);
  return rc;
}

// Has no result to return, so it skips the fault script. Power, capture mode and the detection
// flag stay as they are.
void SpectralSensorDevice::VD6281_Term() {
  impl_->sprevo = impl_->tunnel = false;
  Journal("VD6281_Term", "", 0);
}

// On a fault or without power, *data is left unwritten.
int SpectralSensorDevice::VD6281_RdByte(uint8_t reg, uint8_t* data) {
  std::string args = Args("reg=0x%02x", reg);
  SPECTRAL_ENTER("VD6281_RdByte", args, dev);
  if (!impl_->state.powered()) {
    Journal("VD6281_RdByte", args, -1);
    return -1;
  }
  *data = static_cast<uint8_t>(impl_->registers[reg]);
  Journal("VD6281_RdByte", args + Args(" data=0x%02x", *data), 0);
  return 0;
}

int SpectralSensorDevice::VD6281_WrByte(uint8_t reg, uint8_t data) {
  std::string args = Args("reg=0x%02x data=0x%02x", reg, data);
  SPECTRAL_ENTER("VD6281_WrByte", args, dev);
  if (!impl_->state.powered()) {
    Journal("VD6281_WrByte", args, -1);
    return -1;
  }
  impl_->registers[reg] = static_cast<char>(data);
  // Saved at once, so a later object, even in another process, reads the written value back.
  impl_->Save();
  Journal("VD6281_WrByte", args, 0);
  return 0;
}

// The string belongs to the device and is good until the next successful VD6281_GetUid or Destroy;
// the caller must not free it. A description without a uid gives success with a null pointer.
int SpectralSensorDevice::VD6281_GetUid(VD6281_Dev_t device, char** uid) {
  SPECTRAL_ENTER("VD6281_GetUid", "", device);
  if (!impl_->state.powered()) {
    Journal("VD6281_GetUid", "", -1);
    return -1;
  }
  std::free(impl_->uid);
  impl_->uid = impl_->desc.has_uid() ? strdup(impl_->desc.uid().c_str()) : nullptr;
  *uid = impl_->uid;
  Journal("VD6281_GetUid", "", 0);
  return 0;
}

// A start while another capture is running simply replaces it; no stop is needed in between.
int SpectralSensorDevice::VD6281_Start(VD6281_Dev_t device, int mode, int channel) {
  std::string args = Args("mode=%d channel=%d", mode, channel);
  SPECTRAL_ENTER("VD6281_Start", args, device);
  if (!impl_->state.powered() || mode < 0 || mode > 2) {
    Journal("VD6281_Start", args, -1);
    return -1;
  }
  impl_->state.set_capture_mode(mode);
  impl_->state.set_capture_channel(static_cast<uint32_t>(channel));
  // Each start makes the scripted not-ready polls begin again.
  impl_->als_polls = impl_->flicker_polls = 0;
  impl_->Save();
  Journal("VD6281_Start", args, 0);
  return 0;
}

// The mode is only journalled: whatever capture is running ends.
int SpectralSensorDevice::VD6281_Stop(int mode) {
  std::string args = Args("mode=%d", mode);
  SPECTRAL_ENTER("VD6281_Stop", args, dev);
  if (!impl_->state.powered()) {
    Journal("VD6281_Stop", args, -1);
    return -1;
  }
  impl_->state.set_capture_mode(-1);
  impl_->Save();
  Journal("VD6281_Stop", args, 0);
  return 0;
}

// Reports the step really used, which the caller should go by: with the built-in steps a request
// of 1000 us gives 784, being 216 away while 1568 is 568 away.
int SpectralSensorDevice::VD6281_SetExposureTime(VD6281_Dev_t device, uint32_t requested_us, uint32_t* applied_us) {
  std::string args = Args("requested=%" PRIu32, requested_us);
  SPECTRAL_ENTER("VD6281_SetExposureTime", args, device);
  if (!impl_->state.powered()) {
    Journal("VD6281_SetExposureTime", args, -1);
    return -1;
  }
  const auto& steps = impl_->desc.exposure_steps_us();
  *applied_us = steps.empty() ? Nearest(kExposureSteps, requested_us) : Nearest(steps, requested_us);
  impl_->state.set_exposure_us(*applied_us);
  impl_->Save();
  Journal("VD6281_SetExposureTime", args + Args(" applied=%" PRIu32, *applied_us), 0);
  return 0;
}

// One gain is kept for the whole device and the channel is only journalled, so the last call
// decides what VD6281_GetFlickerFrequency reports. With the built-in steps 0x0110 gives 0x0100.
int SpectralSensorDevice::VD6281_SetGain(VD6281_Dev_t device, int channel, uint16_t requested, uint16_t* applied) {
  std::string args = Args("channel=%d requested=0x%04x", channel, requested);
  SPECTRAL_ENTER("VD6281_SetGain", args, device);
  if (!impl_->state.powered()) {
    Journal("VD6281_SetGain", args, -1);
    return -1;
  }
  const auto& steps = impl_->desc.gain_steps();
  *applied = static_cast<uint16_t>(steps.empty() ? Nearest(kGainSteps, requested) : Nearest(steps, requested));
  impl_->state.set_gain(*applied);
  impl_->Save();
  Journal("VD6281_SetGain", args + Args(" applied=0x%04x", *applied), 0);
  return 0;
}

// Meant to be polled: a result that is not there yet is still success, with *ready 0 and values
// untouched. Needs power and a running ALS capture of either kind.
int SpectralSensorDevice::VD6281_GetAlsValues(VD6281_Dev_t device, int channel, VD6281_AlsValues* values,
                                              uint8_t* ready) {
  std::string args = Args("channel=%d", channel);
  SPECTRAL_ENTER("VD6281_GetAlsValues", args, device);
  int mode = impl_->state.capture_mode();
  if (!impl_->state.powered() || (mode != VD6281_MODE_ALS_SINGLE_SHOT && mode != VD6281_MODE_ALS_SYNCHRONOUS)) {
    Journal("VD6281_GetAlsValues", args, -1);
    return -1;
  }
  *ready = 0;
  // With als_not_ready_polls at 2, the first two polls after a start are not ready and the third
  // is.
  if (++impl_->als_polls > impl_->desc.als_not_ready_polls()) {
    const auto& als = impl_->desc.als();
    for (int i = 0; i < 6; ++i) {
      // The built-in numbers serve only when the description has no als at all. Once it has one, a
      // channel it leaves out reads 0, so a short list is not topped up with made-up values.
      values->CountValue[i] = i < als.value_size() ? als.value(i) : (impl_->desc.has_als() ? 0 : kAlsValues[i]);
      values->CountValueRaw[i] = i < als.raw_size() ? als.raw(i) : (impl_->desc.has_als() ? 0 : kAlsRaw[i]);
    }
    *ready = 1;
  }
  Journal("VD6281_GetAlsValues", args + Args(" ready=%d", *ready), 0);
  return 0;
}

// Only journals: no register or state changes, and a foreign device is noted in the line instead
// of being refused, as there is no result to return.
void SpectralSensorDevice::VD6281_SetControl(VD6281_Dev_t device, int control, uint32_t value) {
  Journal("VD6281_SetControl",
          Args("control=%d value=%" PRIu32 "%s", control, value, device == dev ? "" : " device=foreign"), 0);
}

void SpectralSensorDevice::VD6281_SetFlickerOutputType(VD6281_Dev_t device, int type) {
  Journal("VD6281_SetFlickerOutputType", Args("type=%d%s", type, device == dev ? "" : " device=foreign"), 0);
}

// First step of the tunnel sequence: SprevoInit, then TunnelSetup, then a flicker capture, after
// which the data can be dumped or fetched. A failed init also clears an earlier successful one.
int SpectralSensorDevice::VD6281_SprevoInit(VD6281_Dev_t device) {
  SPECTRAL_ENTER("VD6281_SprevoInit", "", device);
  int rc = impl_->state.powered() ? 0 : -1;
  impl_->sprevo = rc == 0;
  Journal("VD6281_SprevoInit", "", rc);
  return rc;
}

int SpectralSensorDevice::VD6281_SprevoTunnelSetup(VD6281_Dev_t device) {
  SPECTRAL_ENTER("VD6281_SprevoTunnelSetup", "", device);
  int rc = impl_->sprevo ? 0 : -1;
  // A refused set-up closes a tunnel that was open, so the flag always matches the last result
  // given here.
  impl_->tunnel = rc == 0;
  Journal("VD6281_SprevoTunnelSetup", "", rc);
  return rc;
}

// Succeeds once per set-up; a second call finds the tunnel closed and returns -1.
int SpectralSensorDevice::VD6281_SprevoTunnelTerminate(VD6281_Dev_t device) {
  SPECTRAL_ENTER("VD6281_SprevoTunnelTerminate", "", device);
  int rc = impl_->tunnel ? 0 : -1;
  impl_->tunnel = false;
  Journal("VD6281_SprevoTunnelTerminate", "", rc);
  return rc;
}

int SpectralSensorDevice::VD6281_SprevoDumpFlickerDataToFile(VD6281_Dev_t device, uint32_t length_ms) {
  std::string args = Args("length_ms=%" PRIu32, length_ms);
  SPECTRAL_ENTER("VD6281_SprevoDumpFlickerDataToFile", args, device);
  // Power needs no test of its own after VD6281_Enable(false), since that sets the capture mode to
  // -1.
  if (!impl_->tunnel || impl_->state.capture_mode() != VD6281_MODE_FLICKER) {
    Journal("VD6281_SprevoDumpFlickerDataToFile", args, -1);
    return -1;
  }
  // 16 bytes a millisecond, the capture pattern over and over.
  std::string data(static_cast<size_t>(length_ms) * 16, '\0');
  // The dump can be longer than the buffer, so the index wraps: 2000 ms need 32000 bytes and run
  // through a 16000-byte buffer twice.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(impl_->flicker[i % impl_->flicker.size()]);
  int rc = devroot::sim::AtomicWriteFile(devroot::Path(kTunnelDump), data) ? 0 : -1;
  Journal("VD6281_SprevoDumpFlickerDataToFile", args, rc);
  return rc;
}

// Returns a pointer, so it cannot use the common prologue and tests fault and device itself; each
// refusal becomes null. The length is only journalled, the buffer keeps its size whatever is asked
// for.
const uint8_t* SpectralSensorDevice::VD6281_GetFlickerDataBuffer(VD6281_Dev_t device, uint32_t length_ms) {
  std::string args = Args("length_ms=%" PRIu32, length_ms);
  bool faulted = false;
  int rc = impl_->Fault("VD6281_GetFlickerDataBuffer", &faulted);
  if (faulted || device != dev || !impl_->tunnel || impl_->state.capture_mode() != VD6281_MODE_FLICKER) {
    // The journal keeps the scripted result, which the caller, seeing just null, does not get.
    Journal("VD6281_GetFlickerDataBuffer", args + " null", faulted ? rc : -1);
    return nullptr;
  }
  Journal("VD6281_GetFlickerDataBuffer", args + Args(" bytes=%zu", impl_->flicker.size()), 0);
  return impl_->flicker.data();
}

// Needs a running flicker capture. Channel and gain are those last set through VD6281_Start and
// VD6281_SetGain, cut to the width of the fields.
int SpectralSensorDevice::VD6281_GetFlickerFrequency(VD6281_Dev_t device, VD6281_FlickerInfo* info) {
  SPECTRAL_ENTER("VD6281_GetFlickerFrequency", "", device);
  if (!impl_->state.powered() || impl_->state.capture_mode() != VD6281_MODE_FLICKER) {
    Journal("VD6281_GetFlickerFrequency", "", -1);
    return -1;
  }
  info->channel = static_cast<uint8_t>(impl_->state.capture_channel());
  info->gain = static_cast<uint16_t>(impl_->state.gain());
  // During the not-ready polls frequency and confidence keep what the caller put there, so a
  // caller should clear confidence before polling.
  if (++impl_->flicker_polls > impl_->desc.flicker_not_ready_polls()) {
    info->frequency = impl_->desc.flicker_frequency();
    info->confidence = static_cast<uint8_t>(impl_->desc.flicker_confidence());
  }
  Journal("VD6281_GetFlickerFrequency", Args("confidence=%d", info->confidence), 0);
  return 0;
}

// info is both input and output. Its incoming values go into the journal line before the prologue
// runs, so it must be valid and filled in even for a call that ends up refused.
int SpectralSensorDevice::VD6281_GetFlickerFrequency_Ref(VD6281_Dev_t device, VD6281_FlickerInfo* info,
                                                         uint32_t samples) {
  std::string args = Args("channel=%u gain=%u frequency=%" PRIu32 " confidence=%u samples=%" PRIu32, info->channel,
                          info->gain, info->frequency, info->confidence, samples);
  SPECTRAL_ENTER("VD6281_GetFlickerFrequency_Ref", args, device);
  if (!impl_->detection) {
    Journal("VD6281_GetFlickerFrequency_Ref", args, -1);
    return -1;
  }
  const auto& hw = impl_->desc.hw_detection();
  // A scripted failure leaves info as the caller passed it and returns the result.
  if (hw.result() == 0) {
    // Each field falls back on its own, so a description may set just the frequency and keep the
    // other defaults; Process below treats its message as a whole instead.
    info->channel = static_cast<uint8_t>(hw.has_channel() ? hw.channel() : 2);
    info->gain = static_cast<uint16_t>(hw.has_gain() ? hw.gain() : 0x0100);
    info->frequency = hw.has_frequency() ? hw.frequency() : 100;
    info->confidence = static_cast<uint8_t>(hw.has_confidence() ? hw.confidence() : 3);
  }
  Journal("VD6281_GetFlickerFrequency_Ref", args, hw.result());
  return hw.result();
}

int SpectralSensorDevice::Init(VD6281_Dev_t device, int kind) {
  std::string args = Args("kind=%d", kind);
  SPECTRAL_ENTER("Init", args, device);
  // Opens both VD6281_GetFlickerFrequency_Ref and Process, which return -1 without it. Neither
  // power nor a capture is asked for.
  impl_->detection = true;
  Journal("Init", args, 0);
  return 0;
}

void SpectralSensorDevice::Uninit(VD6281_Dev_t device, int kind) {
  impl_->detection = false;
  Journal("Uninit", Args("kind=%d%s", kind, device == dev ? "" : " device=foreign"), 0);
}

int SpectralSensorDevice::Process(VD6281_Dev_t device, int kind, VD6281_FlickerDetectOutput* out) {
  std::string args = Args("kind=%d", kind);
  SPECTRAL_ENTER("Process", args, device);
  if (!impl_->detection) {
    Journal("Process", args, -1);
    return -1;
  }
  const auto& sw = impl_->desc.sw_detection();
  // Once sw_detection is present, its missing entries read as 0 instead of the built-in ones.
  bool described = impl_->desc.has_sw_detection();
  out->channel = static_cast<uint8_t>(described ? sw.channel() : 2);
  for (int i = 0; i < 4; ++i) {
    // Without a description the four candidates are 100, 200, 300 and 400 with confidences 3, 2, 1
    // and 0, so the first is the strongest.
    out->frequency[i] = i < sw.frequency_size() ? sw.frequency(i) : (described ? 0 : 100 * (i + 1));
    out->confidence[i] = i < sw.confidence_size() ? sw.confidence(i) : (described ? 0 : 3 - i);
  }
  out->gain = described ? sw.gain() : 256.5f;
  Journal("Process", args, 0);
  return 0;
}
