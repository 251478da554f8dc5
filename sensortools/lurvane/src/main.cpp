// lurvane: bench tool for the VD6281 flicker and spectral light sensor,
// through the spectral sensor library. Every action the options ask for
// runs once, in a fixed order.
#include <getopt.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "devroot/devroot.h"
#include "spectral/SpectralSensorDevice.h"

namespace {

// Created before main, as the library expects of its users.
SpectralSensorDevice* sensor = SpectralSensorDevice::Create();

// The mode passed to VD6281_Stop when SIGINT arrives. Each function that starts a capture updates
// it, so a new capture mode has to do the same or the stop names the wrong one.
int capture_mode = VD6281_MODE_ALS_SINGLE_SHOT;

// The handler only records the signal; it is acted on in normal context.
volatile sig_atomic_t received_signal = 0;

void OnSignal(int sig) { received_signal = sig; }

// What the options asked for, gathered completely before the sensor is touched. Exposure, gain and
// the register accesses carry has_ flags because 0 is a value a user may pass; the other fields
// use a default that means "not asked for".
struct Settings {
  // Power acts on 0 and 1 and ignores other values, so -1 leaves the supply as it is.
  int power = -1;
  int flicker_channel = 2;
  int als_channel = 2;
  bool has_exposure = false;
  uint32_t exposure = 0;
  bool has_gain = false;
  uint16_t gain = 0;
  // 255 means no pedestal was given, so "-p 255" has the same effect as leaving the option out.
  uint8_t pedestal = 255;
  int dump_ms = 0;
  bool has_read = false;
  uint8_t read_reg = 0;
  bool has_write = false;
  uint8_t write_reg = 0, write_value = 0;
  bool als_sync = false, als_single = false, flicker = false, poll_frequency = false, dump_second = false;
  bool uid = false, wait_forever = false, sw_detect = false, hw_detect = false;
};

// In the order of the CountValue and CountValueRaw arrays, which ReadAls walks with the same
// index.
const char* const kChannelNames[6] = {"Red", "Green", "Blue", "CLR1", "IR", "CLR2"};

void print_usage() {
  std::printf("USAGE: Please power on/off the device before/after the test\n");
  std::printf("       lurvane [-a] [-f [-c n]] [-e n] [-g 0xn] [-x] [-s] [-v]\n");
  std::printf("To test software flicker solution <no need to power on/off>:lurvane -V\n");
  std::printf("To test hardware flicker solution <no need to power on/off>:lurvane -B\n");
  std::printf("To power on/off the device                  : lurvane -i 1 or lurvane -i 0\n");
  std::printf("To start ALS mode and read ALS values once  : lurvane -b\n");
  std::printf("To stop capture                             : lurvane -x\n");
  std::printf("To set Exposure Time before starting ALS    : lurvane -b -e 802738\n");
  std::printf("To set Gain before starting ALS             : lurvane -b -g 0x6400\n");
  std::printf("To enable Flicker(default channel = 2)      : lurvane -f\n");
  std::printf("To enable Flicker on channel ID 2           : lurvane -f -c 2\n");
  std::printf("To set pedestal value                       : lurvane -p 5\n");
  std::printf("To read a byte                              : lurvane -R 0xAA\n");
  std::printf("To write a byte                             : lurvane -W 0xAADD, (AA - addr, DD - data)\n");
  std::printf("To print out detect flicker frequency       : lurvane -o\n");
  std::printf("To dump one second flicker data to file     : lurvane -O\n");
  std::printf("To dump flicker data to file                : lurvane -d 1000, (1000 millisecond length of data)\n");
  std::printf("To get device serial number                 : lurvane -u\n");
  std::printf(
      "\nBare Driver Gain Values: 0x42AB(66.67), 0x3200(50.00), 0x2154(33.33), 0x1900(25.00), 0x10AB(16.67), "
      "0x0A00(10.00), 0x0723(7.14), 0x0500(5.00), 0x0354(3.33), 0x0280(2.50), 0x01AB(1.67), 0x0140(1.25), "
      "0x0100(1.00), 0x00D4(0.83), 0x00B5(0.71), 0x0000(0)\n");
  std::printf(
      "Bare Driver Exposure values(microseconds) : 49, 98, 196, 392, 784, 1568, 3136, 6271, 12543, 25086, 50171, "
      "100342, 200684, 401369, 802738, 1605475\n");
  std::printf("Channel ID mapping with -c cmd: R:1, G:2, B:4, CLR1:8, IR:16, CLR2:32\n");
  std::printf("Version 2.6\n");
}

// The number is a fixed label chosen by the caller, not the position in this source, so it stays
// the same when code moves. Each call site has its own, which tells the failing step.
void PrintError(int line, int result) { std::printf("Error at %s(%d) - %d\n", "main", line, result); }

// A recorded SIGINT stops the sensor and ends the run with the stop's result.
void HandleSignal() {
  // Read once, so the test, the printed number and the comparison all see the same value even if
  // another signal arrives meanwhile.
  int sig = received_signal;
  if (sig == 0) return;
  std::printf("Received Signal = %d\n", sig);
  if (sig == SIGINT) {
    std::printf("Stopping the sensor\n");
    int rc = sensor->VD6281_Stop(capture_mode);
    if (rc != 0) std::printf("Failed to Stop VD6281 sensor\n");
    std::fflush(stdout);
    // Leaves the program from wherever the check was made, so the remaining actions do not run.
    // The status is 0 when the stop worked.
    std::exit(rc);
  }
}

void Identify() {
  int rc = sensor->VD6281_Init(sensor->dev);
  if (rc != 0) PrintError(276, rc);
  // A failed init is reported but does not end the function. Both values start at 0, so if a read
  // delivers nothing, the id prints as not detected and the revision as unknown.
  uint8_t device_id = 0, revision = 0;
  sensor->VD6281_RdByte(0, &device_id);
  sensor->VD6281_RdByte(1, &revision);
  if (device_id == 0x75)
    std::printf("Quorrin - Golden/GO1 variant (0x%x), ", device_id);
  else if (device_id == 0x70)
    std::printf("Quorrin - Golden variant (0x%x), ", device_id);
  else
    std::printf("Quorrin device not detected : deviceId = 0x%x\n", device_id);
  switch (revision) {
    case 0xAA: std::printf("cut1.0 (0x%x)\n", revision); break;
    case 0xAB: std::printf("cut1.1 (0x%x)\n", revision); break;
    case 0xBA: std::printf("cut2.0 (0x%x)\n", revision); break;
    case 0xBB: std::printf("cut2.1 (0x%x)\n", revision); break;
    case 0xBC: std::printf("cut2.2(vd6282) (0x%x)\n", revision); break;
    default: std::printf("Quorrin revision unknown: revisionId = 0x%x\n", revision); break;
  }
  std::printf("Channel ID mapping: R:1, G:2, B:4, CLR1:8, IR:16, CLR2:32\n\n");
}

// Values other than 0 and 1 do nothing and print nothing, which is the normal case without -i.
// Powering up also identifies the chip, and it does so even when the enable call reported a
// failure.
void Power(int request) {
  if (request == 0) {
    int rc = sensor->VD6281_Enable(false);
    if (rc < 0)
      std::printf("\n\nvd6281 disable failed: %d\n\n", rc);
    else
      std::printf("\n\nvd6281 diabled\n\n");
  } else if (request == 1) {
    int rc = sensor->VD6281_Enable(true);
    if (rc < 0)
      std::printf("\n\nvd6281 enabled failed: %d\n", rc);
    else
      std::printf("\n\nvd6281 enabled\n");
    Identify();
  }
}

void SetExposure(const Settings& s, int error_line) {
  std::printf("Requested Exposure Time = %u, ", s.exposure);
  // The library hands back the exposure it really set, which may differ from the request, so both
  // are printed. It stays 0 if the call stores nothing.
  uint32_t applied = 0;
  int rc = sensor->VD6281_SetExposureTime(sensor->dev, s.exposure, &applied);
  if (rc != 0) PrintError(error_line, rc);
  std::printf("Applied Exposure Time = %u\n", applied);
}

// requested_text is used as a printf format and must contain exactly one integer conversion, for
// the gain. Callers pass string literals, never user input.
void SetGain(const char* requested_text, int channel, uint16_t gain, int error_line) {
  std::printf(requested_text, gain);
  uint16_t applied = 0;
  int rc = sensor->VD6281_SetGain(sensor->dev, channel, gain, &applied);
  if (rc != 0) PrintError(error_line, rc);
  std::printf("Applied Gain = 0x%X\n", applied);
}

// Polls until the library has a result; a failed call ends the poll.
void ReadAls(int channel, int error_line) {
  VD6281_AlsValues values = {};
  uint8_t ready = 0;
  while (ready == 0) {
    int rc = sensor->VD6281_GetAlsValues(sensor->dev, channel, &values, &ready);
    // Checked on every pass, because a sensor that never becomes ready would otherwise keep the
    // loop from ending on Ctrl-C. It comes before the result check, so after a SIGINT the sensor
    // is stopped even if the call failed.
    HandleSignal();
    if (rc != 0) {
      PrintError(error_line, rc);
      return;
    }
  }
  // The figure in parentheses drops the low 8 bits of the count: 0x12345 is shown as 0x12345
  // (291), since 0x123 is 291.
  for (int i = 0; i < 6; ++i)
    std::printf(" %s : 0x%X (%u), raw: 0x%X (%u)\n", kChannelNames[i], values.CountValue[i], values.CountValue[i] >> 8,
                values.CountValueRaw[i], values.CountValueRaw[i] >> 8);
  std::printf("\n\n");
}

// Starts the capture first and then applies exposure and gain to the running sensor, the reverse
// of AlsSingleShot. The values are read last, so the settings have been requested by then.
void AlsSynchronous(const Settings& s) {
  std::printf("\nStart Capture Mode for ALS - VD6281_MODE_ALS_SYNCHRONOUS\n");
  int rc = sensor->VD6281_Start(sensor->dev, VD6281_MODE_ALS_SYNCHRONOUS, s.als_channel);
  if (rc != 0) PrintError(357, rc);
  capture_mode = VD6281_MODE_ALS_SYNCHRONOUS;
  if (s.has_exposure) SetExposure(s, 364);
  if (s.has_gain) SetGain("Requested Gaiqqqn = 0x%X, ", s.als_channel, s.gain, 372);
  ReadAls(s.als_channel, 379);
}

// Exposure and gain are set before the start here, so they are in place for the one measurement
// the start triggers.
void AlsSingleShot(const Settings& s) {
  if (s.has_exposure) SetExposure(s, 396);
  if (s.has_gain) SetGain("Requested Gain = 0x%X, ", s.als_channel, s.gain, 404);
  std::printf("\nStart Capture Mode for ALS - VD6281_MODE_ALS_SINGLE_SHOT\n");
  int rc = sensor->VD6281_Start(sensor->dev, VD6281_MODE_ALS_SINGLE_SHOT, s.als_channel);
  if (rc != 0) PrintError(411, rc);
  capture_mode = VD6281_MODE_ALS_SINGLE_SHOT;
  ReadAls(s.als_channel, 417);
}

// Starts the capture and returns without reading anything. The capture keeps running for the dump
// and frequency actions that main may run next.
void Flicker(const Settings& s) {
  if (s.has_gain) SetGain("Requested Gain = 0x%X, ", s.flicker_channel, s.gain, 435);
  // The pedestal is two controls, the switch and the value. Both are set before the start, and
  // neither is touched when -p is absent.
  if (s.pedestal != 255) {
    std::printf("Enable pedestal for flicker data with value = %d\n", s.pedestal);
    sensor->VD6281_SetControl(sensor->dev, VD6281_PEDESTAL_ENABLE, 1);
    sensor->VD6281_SetControl(sensor->dev, VD6281_PEDESTAL_VALUE, s.pedestal);
  }
  sensor->VD6281_SetFlickerOutputType(sensor->dev, 1);
  std::printf("Start Capture Mode for Flicker channel = %d\n", s.flicker_channel);
  int rc = sensor->VD6281_Start(sensor->dev, VD6281_MODE_FLICKER, s.flicker_channel);
  if (rc != 0) PrintError(454, rc);
  capture_mode = VD6281_MODE_FLICKER;
}

// Tunnel set-up; true when it is up.
bool OpenTunnel() {
  // A failed init is only reported. The set-up is still tried, and its result alone decides
  // whether the tunnel counts as open.
  if (sensor->VD6281_SprevoInit(sensor->dev) < 0) std::printf("Failed to initialize sprevo\n");
  if (sensor->VD6281_SprevoTunnelSetup(sensor->dev) < 0) {
    std::printf("Failed to setup sprevo\n");
    return false;
  }
  return true;
}

// Both dump functions call this whether or not OpenTunnel succeeded, so a failed set-up is
// followed by a terminate call as well.
void CloseTunnel() {
  if (sensor->VD6281_SprevoTunnelTerminate(sensor->dev) < 0) std::printf("Failed to terminate sprevo\n");
}

const char kFlickerFileBase[] = "/data/flicker_data";
// DumpOneSecond writes this many bytes from the buffer it requests for 1000 ms, so that buffer has
// to hold at least 16000. Changing the requested length means changing this too.
constexpr size_t kFlickerFileBytes = 16000;

std::string FlickerFile() {
  char name[64];
  // The result, /data/flicker_data.wav, has 22 characters and fits the 64. A longer base would be
  // cut off without an error.
  std::snprintf(name, sizeof name, "%s.wav", kFlickerFileBase);
  return name;
}

void DumpThroughTunnel(int length_ms) {
  if (OpenTunnel()) {
    std::printf("dumping flicker data to %s\n", FlickerFile().c_str());
    // main calls this only for lengths above 0, so the cast cannot turn a negative number into a
    // huge one. The call takes no path, so the name printed above is not what directs the output.
    sensor->VD6281_SprevoDumpFlickerDataToFile(sensor->dev, static_cast<uint32_t>(length_ms));
  }
  CloseTunnel();
}

void DumpOneSecond() {
  if (OpenTunnel()) {
    const uint8_t* data = sensor->VD6281_GetFlickerDataBuffer(sensor->dev, 1000);
    if (data == nullptr) {
      std::printf("Failed to dump flicker data\n");
    } else {
      std::printf("dumping flicker data to %s\n", FlickerFile().c_str());
      // The message names the path on the device, while the file opened is the one devroot::Path
      // maps it to.
      std::FILE* f = std::fopen(devroot::Path(FlickerFile()).c_str(), "wb");
      bool written = f != nullptr && std::fwrite(data, 1, kFlickerFileBytes, f) == kFlickerFileBytes;
      // Buffered data may reach the file only at the close, so a full disk can show up here first.
      // A failed close therefore counts as a failed write.
      if (f != nullptr && std::fclose(f) != 0) written = false;
      if (!written) std::printf("Failed to dump flicker data\n");
    }
  }
  CloseTunnel();
}

// Sleeps until a signal arrives; one that came before the wait is not lost.
void WaitForever() {
  std::printf("wait forever\n");
  // The sleep can last indefinitely, and output to a pipe or file would stay in the buffer until
  // it ends.
  std::fflush(stdout);
  sigset_t block, old;
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  // With SIGINT blocked, it cannot slip in between the test of received_signal and the sleep.
  // sigsuspend puts the old mask back and sleeps in one step, so a pending signal wakes it at
  // once. With a plain pause, a signal in that gap would be recorded and the sleep would still
  // begin.
  sigprocmask(SIG_BLOCK, &block, &old);
  while (received_signal == 0) sigsuspend(&old);
  sigprocmask(SIG_SETMASK, &old, nullptr);
  // For SIGINT this exits the process, so a frequency poll or detection requested along with -T
  // does not run.
  HandleSignal();
}

void PollFrequency() {
  std::printf("GetFlickerFrequency, polling on confidence level...\n");
  VD6281_FlickerInfo info = {};
  while (info.confidence == 0) {
    // Cleared before each call, so the confidence tested by the loop comes from this call and not
    // from an earlier one.
    info = {};
    int rc = sensor->VD6281_GetFlickerFrequency(sensor->dev, &info);
    // A confidence of 0 keeps the loop going without limit, so this is how the user gets out of
    // it. A failed call is the other way.
    HandleSignal();
    if (rc != 0) {
      PrintError(523, rc);
      return;
    }
  }
  std::printf("\nflicker frequency: %d Hz, confident level: %d\n", static_cast<int>(info.frequency), info.confidence);
}

// Works on a device of its own, because main has destroyed the global one by now. Init and Uninit
// are paired around the work with the same second argument, and Destroy comes last.
void SoftwareDetection() {
  SpectralSensorDevice* d = SpectralSensorDevice::Create();
  d->Init(d->dev, 2);
  VD6281_FlickerDetectOutput out = {};
  d->Process(d->dev, 2, &out);
  std::printf("sw detection config: channel =0x%x, gain=0x%x\n", out.channel,
              static_cast<unsigned>(static_cast<int>(out.gain)));
  std::printf(
      "sw detected result: freq[0]=%d, conf[0]=%d,freq[1]=%d, conf[1]=%d,freq[2]=%d, conf[2]=%d, freq[3]=%d, "
      "conf[3]=%d\n",
      out.frequency[0], out.confidence[0], out.frequency[1], out.confidence[1], out.frequency[2], out.confidence[2],
      out.frequency[3], out.confidence[3]);
  d->Uninit(d->dev, 2);
  d->Destroy();
}

void HardwareDetection() {
  SpectralSensorDevice* d = SpectralSensorDevice::Create();
  d->Init(d->dev, 2);
  // The structure goes into the call already filled in, and the same structure is printed
  // afterwards. What the call does not overwrite is therefore shown as set here.
  VD6281_FlickerInfo info = {};
  info.channel = 0;
  info.gain = 0;
  info.frequency = 50;
  info.confidence = 3;
  if (d->VD6281_GetFlickerFrequency_Ref(d->dev, &info, 81920) != 0) {
    std::printf("hw detecte fail\n");
  } else {
    std::printf("hw detection config: channel =0x%x, gain=0x%x\n", info.channel, info.gain);
    std::printf("hw detection result: freq=%d, conf=%d\n", static_cast<int>(info.frequency), info.confidence);
  }
  // Reached after success and failure alike, so the device is released in both cases.
  d->Uninit(d->dev, 2);
  d->Destroy();
}

}  // namespace

int main(int argc, char** argv) {
  Settings s;
  int opt;
  // A letter followed by a colon takes a value. This string and the switch have to change
  // together, since a letter listed here without a case ends in the usage text.
  while ((opt = getopt(argc, argv, "habfkoxi:c:e:g:sSrR:W:Td:p:OuVB")) != -1) {
    switch (opt) {
      case 'a': s.als_sync = true; break;
      case 'b': s.als_single = true; break;
      case 'f': s.flicker = true; break;
      case 'o': s.poll_frequency = true; break;
      case 'O': s.dump_second = true; break;
      case 'u': s.uid = true; break;
      case 'T': s.wait_forever = true; break;
      case 'V': s.sw_detect = true; break;
      case 'B': s.hw_detect = true; break;
      case 'k':
      case 'x':
      case 's':
      case 'S': break;
      case 'i': s.power = std::atoi(optarg); break;
      // One option serves both kinds of capture, so with "-b -f -c 8" the ALS reading and the
      // flicker capture both use channel 8.
      case 'c': s.flicker_channel = s.als_channel = std::atoi(optarg); break;
      case 'e':
        s.has_exposure = true;
        s.exposure = static_cast<uint32_t>(std::atoi(optarg));
        break;
      case 'g':
        s.has_gain = true;
        // Read as hexadecimal with or without the prefix: "6400" and "0x6400" both give 0x6400.
        // The cast keeps the low 16 bits.
        s.gain = static_cast<uint16_t>(std::strtoul(optarg, nullptr, 16));
        break;
      case 'p': s.pedestal = static_cast<uint8_t>(std::atoi(optarg)); break;
      case 'd': s.dump_ms = std::atoi(optarg); break;
      case 'R':
        s.has_read = true;
        // Base 0 lets the prefix decide: "0xAA" and "170" name the same register, and a leading 0
        // means octal.
        s.read_reg = static_cast<uint8_t>(std::strtoul(optarg, nullptr, 0));
        break;
      case 'W': {
        // Address and data share one number. For 0xAADD, the shift by 8 leaves 0xAA as the
        // register, and the cast keeps the low byte 0xDD as the value.
        unsigned long v = std::strtoul(optarg, nullptr, 0);
        s.has_write = true;
        s.write_reg = static_cast<uint8_t>(v >> 8);
        s.write_value = static_cast<uint8_t>(v);
        break;
      }
      default:  // -h, -r and every option getopt rejects
        // Returns while still parsing, so the options given before this one are not carried out
        // either.
        print_usage();
        return 1;
    }
  }

  // Does not return: a run without options goes on, finds nothing requested, shuts the library
  // down and exits with 0.
  if (argc == 1) print_usage();
  // Comes first so that "-i 1" can be combined with a register access or a measurement, which need
  // the device powered.
  Power(s.power);
  if (s.uid) {
    // Starts as null to tell two outcomes apart: a failed call, and a call that succeeds but
    // supplies no serial number.
    char* uid = nullptr;
    if (sensor->VD6281_GetUid(sensor->dev, &uid) < 0)
      std::printf("Device_SN read failed\n\n");
    else if (uid != nullptr)
      std::printf("Device_SN - %s\n\n", uid);
    else
      std::printf("Device_SN is empty\n\n");
  }
  if (s.has_read) {
    uint8_t data = 0;
    if (sensor->VD6281_RdByte(s.read_reg, &data) < 0)
      std::printf("read failed (is device powered on?)\n");
    else
      std::printf("I2C read addr: 0x%x, data: 0x%x\n", s.read_reg, data);
  }
  if (s.has_write) {
    if (sensor->VD6281_WrByte(s.write_reg, s.write_value) < 0)
      std::printf("write failed (is device powered on?)\n");
    else
      std::printf("I2C write addr: 0x%x, data: 0x%x\n", s.write_reg, s.write_value);
  }
  // Goes in after the power, serial number and register steps. Until here SIGINT has its default
  // effect and ends the process without a stop call.
  struct sigaction sa = {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  if (sigaction(SIGINT, &sa, nullptr) != 0) std::printf("Unable to register Signal Handler");
  if (s.als_sync) AlsSynchronous(s);
  // Repeated after the capture and dump steps. The handler only records the signal, so without
  // these checks the next action would still start after a Ctrl-C.
  HandleSignal();
  if (s.als_single) AlsSingleShot(s);
  HandleSignal();
  if (s.flicker) Flicker(s);
  HandleSignal();
  // Placed after the flicker start, so that "-f -d 1000" dumps from the capture just begun.
  if (s.dump_ms > 0) DumpThroughTunnel(s.dump_ms);
  HandleSignal();
  if (s.dump_second) DumpOneSecond();
  HandleSignal();
  if (s.wait_forever) WaitForever();
  if (s.poll_frequency) PollFrequency();
  HandleSignal();
  // The shared device is shut down before the detections, which create their own. From here on
  // sensor is null, so HandleSignal must not be called with a SIGINT pending.
  sensor->VD6281_Term();
  sensor->Destroy();
  sensor = nullptr;
  if (s.sw_detect) SoftwareDetection();
  if (s.hw_detect) HardwareDetection();
  return 0;
}
