// The event stream of a text as lines, through the layout scanner and through libyaml, so that
// tests (and the fuzz target) can compare the two.
#pragma once

#include <yaml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/quote.h"
#include "base/yaml_layout.h"

namespace corvane::base::yaml {

// Everything the two sources are to agree on, positions included.
inline std::string DescribeEvent(const Event& e) {
  std::string out = std::to_string(e.type);
  out += ' ';
  out += Quote(e.value);
  out += e.anchor != nullptr ? " &" + std::string(e.anchor) : "";
  out += e.tag != nullptr ? " !" + std::string(e.tag) : "";
  out += " implicit=" + std::to_string(e.implicit) + std::to_string(e.plain_implicit) +
         std::to_string(e.quoted_implicit);
  out += " style=" + std::to_string(e.style);
  out += " at " + std::to_string(e.start_mark.line) + ":" + std::to_string(e.start_mark.column);
  return out;
}

// The scanner's events, or nothing when it does not accept the whole text.
inline std::optional<std::vector<std::string>> LayoutEvents(std::string_view text) {
  LayoutScanner scanner(text);
  std::vector<std::string> out;
  Event e;
  while (scanner.Next(e)) {
    out.push_back(DescribeEvent(e));
    if (e.type == YAML_STREAM_END_EVENT) return out;
  }
  return std::nullopt;
}

// libyaml's events, ending in "error" when it fails.
inline std::vector<std::string> LibyamlEvents(std::string_view text) {
  yaml_parser_t parser;
  yaml_parser_initialize(&parser);
  yaml_parser_set_input_string(&parser, reinterpret_cast<const unsigned char*>(text.data()),
                               text.size());
  std::vector<std::string> out;
  while (true) {
    yaml_event_t e;
    if (!yaml_parser_parse(&parser, &e)) {
      out.push_back("error");
      break;
    }
    out.push_back(DescribeEvent(FromLibyaml(e)));
    const bool end = e.type == YAML_STREAM_END_EVENT;
    yaml_event_delete(&e);
    if (end) break;
  }
  yaml_parser_delete(&parser);
  return out;
}

}  // namespace corvane::base::yaml
