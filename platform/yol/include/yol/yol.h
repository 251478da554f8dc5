#pragma once
// The class face of the sensor-hub client library.
//
// Message headers (generated from platform/yol/proto):
//   sns_std.pb.h                   UID, standard request, attributes, error event (130)
//   sns_client.pb.h                request/event envelopes, disable request (10)
//   sns_std_sensor.pb.h            config (513), on-change config (514), samples (1025),
//                                  physical config event (768), stream types
//   sns_suid.pb.h                  UID lookup sensor (512 / 768)
//   sns_registry.pb.h              registry sensor (read 512 / 768, write 513 / 769)
//   sns_physical_sensor_test.pb.h  self and factory tests (515 / 1026)
//   sns_cal.pb.h                   calibration-completed notice (610 / ack 1110)
//   sns_misc_events.pb.h           proximity (769), activity (778/779), camera vsync (1041)
//   sns_proximity.pb.h             proximity POFFSET request (770 / 771)
//   sns_sar.pb.h                   SAR offset compensation (778 / 779)
//   sns_oem_als.pb.h               under-display light sensor requests (7800-7815)
#include "sns_cal.pb.h"
#include "sns_client.pb.h"
#include "sns_misc_events.pb.h"
#include "sns_oem_als.pb.h"
#include "sns_physical_sensor_test.pb.h"
#include "sns_proximity.pb.h"
#include "sns_registry.pb.h"
#include "sns_sar.pb.h"
#include "sns_std.pb.h"
#include "sns_std_sensor.pb.h"
#include "sns_suid.pb.h"
#include "yol/client.h"
#include "yol/log.h"
#include "yol/sensor_uid.h"
#include "yol/util.h"
