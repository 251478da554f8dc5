#pragma once
// The `list` command: every physical sensor grouped by NAME, or the full
// attribute block of the sensors that each selector matches.
#include <string>

#include "yol/yol.h"

class SensorLister {
 public:
  explicit SensorLister(yol::Connection* connection) : connection(connection) {}

  // argv[0] is "list". 1: help asked, 2: version asked, 0: success,
  // -22: bad option, else the first failing result.
  int List(int argc, char** argv);
  int ListMatch(const std::string& selector, const sns_std_sensor_stream_type* filter);
  int ListAll();
  void PrintAttributes(const yol::SensorUid& uid, const sns_std_attr_event& attrs);

 private:
  yol::Connection* const connection;
};

bool sort_attrs_by_index(const sns_std_attr_event& a, const sns_std_attr_event& b);
bool sort_attrs_by_datatype(const sns_std_attr_event& a, const sns_std_attr_event& b);
