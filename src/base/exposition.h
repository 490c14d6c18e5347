// The Prometheus text exposition format: metric families with their HELP and TYPE lines, and
// samples whose label values are escaped as the format requires.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::base {

// One label of a sample: its name (a valid label name, as the caller writes it) and its value.
using Label = std::pair<std::string_view, std::string_view>;

// Appends the text of one exposition, family after family.
class Exposition {
 public:
  // `reserve`: the bytes the text will likely take, allocated at once.
  explicit Exposition(size_t reserve = 0) { out_.reserve(reserve); }

  // Starts a family: "# HELP name help" and "# TYPE name type" ("counter", "gauge", ...).
  void Family(std::string_view name, std::string_view type, std::string_view help);
  // One sample line: name{label="value",...} value.
  void Sample(std::string_view name, std::initializer_list<Label> labels, uint64_t value);
  // The same with labels that Labels rendered, for a label set that several samples share.
  void Sample(std::string_view name, std::string_view labels, uint64_t value);
  // The text, every line ended by a line feed; the exposition is left empty.
  std::string Finish();

 private:
  // " value" and the line feed.
  void appendValue(uint64_t value);

  std::string out_;
};

// A label set as samples carry it, {label="value",...}; empty text for no labels.
std::string Labels(std::initializer_list<Label> labels);

}  // namespace corvane::base
