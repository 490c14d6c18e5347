// A small record (text, integer, boolean), a nested one and a list of them, with their YAML fields:
// what the reader's, the writer's and the layout scanner's tests decode and encode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/timefmt.h"
#include "base/yaml_record.h"

namespace corvane::base::yaml {

struct Item {
  std::string name;
  int64_t count = 0;
  std::string note;
  bool flag = false;
  bool operator==(const Item&) const = default;
};

struct Doc {
  std::string title;
  Item main;
  std::vector<Item> items;
  Time when;
  std::string tail;
  bool operator==(const Doc&) const = default;
};

template <>
struct Schema<Item> {
  static constexpr Field<Item> fields[] = {
      Member<&Item::name>("name"),
      Member<&Item::count>("count"),
      Member<&Item::note>("note", Omit::kEmpty),
      Member<&Item::flag>("flag", Omit::kEmpty),
  };
};

template <>
struct Schema<Doc> {
  static constexpr Field<Doc> fields[] = {
      Member<&Doc::title>("title"), Member<&Doc::main>("main"),
      Member<&Doc::items>("items"), Member<&Doc::when>("when", Omit::kEmpty),
      Member<&Doc::tail>("tail"),
  };
};

}  // namespace corvane::base::yaml
