#pragma once
// The spectral sensor library: one VD6281 flicker and spectral light sensor
// (or its VD6282 revision) behind SpectralSensorDevice. Results follow the
// library's convention: 0 success, negative failure.
#include <cstdint>

typedef void* VD6281_Dev_t;

// Capture modes of VD6281_Start and VD6281_Stop.
enum {
  VD6281_MODE_ALS_SINGLE_SHOT = 0,
  VD6281_MODE_ALS_SYNCHRONOUS = 1,
  VD6281_MODE_FLICKER = 2,
};

// Controls of VD6281_SetControl.
enum {
  VD6281_PEDESTAL_ENABLE = 0,
  VD6281_PEDESTAL_VALUE = 1,
};

// One ALS result: Red, Green, Blue, CLR1, IR, CLR2.
struct VD6281_AlsValues {
  uint32_t CountValue[6];
  uint32_t CountValueRaw[6];
};

struct VD6281_FlickerInfo {
  uint8_t channel;
  uint16_t gain;
  uint32_t frequency;
  uint8_t confidence;  // nonzero when the frequency is valid
};

// Output of the software flicker detection (Process).
struct VD6281_FlickerDetectOutput {
  uint8_t channel;
  int frequency[4];
  int confidence[4];
  float gain;
};

class SpectralSensorDevice {
 public:
  static SpectralSensorDevice* Create();
  // Releases the object; it must not be used afterwards.
  void Destroy();

  VD6281_Dev_t dev = nullptr;

  int VD6281_Enable(bool on);
  int VD6281_Init(VD6281_Dev_t dev);
  void VD6281_Term();
  int VD6281_RdByte(uint8_t reg, uint8_t* data);
  int VD6281_WrByte(uint8_t reg, uint8_t data);
  int VD6281_GetUid(VD6281_Dev_t dev, char** uid);
  int VD6281_Start(VD6281_Dev_t dev, int mode, int channel);
  int VD6281_Stop(int mode);
  int VD6281_SetExposureTime(VD6281_Dev_t dev, uint32_t requested_us, uint32_t* applied_us);
  int VD6281_SetGain(VD6281_Dev_t dev, int channel, uint16_t requested, uint16_t* applied);
  int VD6281_GetAlsValues(VD6281_Dev_t dev, int channel, VD6281_AlsValues* values, uint8_t* ready);
  void VD6281_SetControl(VD6281_Dev_t dev, int control, uint32_t value);
  void VD6281_SetFlickerOutputType(VD6281_Dev_t dev, int type);
  int VD6281_SprevoInit(VD6281_Dev_t dev);
  int VD6281_SprevoTunnelSetup(VD6281_Dev_t dev);
  int VD6281_SprevoTunnelTerminate(VD6281_Dev_t dev);
  int VD6281_SprevoDumpFlickerDataToFile(VD6281_Dev_t dev, uint32_t length_ms);
  // At least 16000 bytes of flicker data, or null.
  const uint8_t* VD6281_GetFlickerDataBuffer(VD6281_Dev_t dev, uint32_t length_ms);
  int VD6281_GetFlickerFrequency(VD6281_Dev_t dev, VD6281_FlickerInfo* info);
  int VD6281_GetFlickerFrequency_Ref(VD6281_Dev_t dev, VD6281_FlickerInfo* info, uint32_t samples);

  // Flicker detection context.
  int Init(VD6281_Dev_t dev, int kind);
  void Uninit(VD6281_Dev_t dev, int kind);
  int Process(VD6281_Dev_t dev, int kind, VD6281_FlickerDetectOutput* out);

 private:
  SpectralSensorDevice() = default;
  ~SpectralSensorDevice();
  SpectralSensorDevice(const SpectralSensorDevice&) = delete;
  SpectralSensorDevice& operator=(const SpectralSensorDevice&) = delete;
  struct Impl;
  Impl* impl_ = nullptr;
};
