// The forwarders of the libyaml functions the YAML reader (and the tests that hold it to
// libyaml) call, and the loading of the library they forward to. Each is defined with the exact
// signature yaml.h declares and calls the function of the same name in the loaded library.
#include <yaml.h>

#include <cstdio>
#include <cstdlib>

#include "base/library.h"
#include "base/libyaml_internal.h"

namespace corvane::base {
namespace {

#define CORVANE_LIBYAML_FUNCTIONS(X) \
  X(yaml_event_delete)               \
  X(yaml_parser_delete)              \
  X(yaml_parser_initialize)          \
  X(yaml_parser_parse)               \
  X(yaml_parser_set_input_string)

enum Function : size_t {
#define CORVANE_LIBYAML_INDEX(name) k_##name,
  CORVANE_LIBYAML_FUNCTIONS(CORVANE_LIBYAML_INDEX)
#undef CORVANE_LIBYAML_INDEX
      kFunctions
};

constexpr char kNames[] =
#define CORVANE_LIBYAML_NAME(name) #name "\0"
    CORVANE_LIBYAML_FUNCTIONS(CORVANE_LIBYAML_NAME)
#undef CORVANE_LIBYAML_NAME
    ;

void* functions[kFunctions];  // written once, by loaded(), before any forwarder reads it

const Status& loaded() {
  static const Status status = []() -> Status {
    auto lib =
        OpenLibrary("libyaml-0.so.2", "libyaml", "libyaml-0-2", kNames, kFunctions, functions);
    if (!lib) return Fail(lib.error());
    return {};
  }();
  return status;
}

// The loaded library's function `i`, loading the library first if no one has.
void* function(Function i) {
  if (const Status& s = loaded(); !s) {
    std::fprintf(stderr, "Error: %s\n", s.error().Message().c_str());
    std::abort();
  }
  return functions[i];
}

}  // namespace

Status LoadLibyaml() { return loaded(); }

}  // namespace corvane::base

// Hidden, so that the executable never offers them to a library it loads.
#define CORVANE_FORWARD(name, ...)                                                              \
  return reinterpret_cast<decltype(&::name)>(corvane::base::function(corvane::base::k_##name))( \
      __VA_ARGS__)

#pragma GCC visibility push(hidden)
extern "C" {

void yaml_event_delete(yaml_event_t* event) { CORVANE_FORWARD(yaml_event_delete, event); }
void yaml_parser_delete(yaml_parser_t* parser) { CORVANE_FORWARD(yaml_parser_delete, parser); }
int yaml_parser_initialize(yaml_parser_t* parser) {
  CORVANE_FORWARD(yaml_parser_initialize, parser);
}
int yaml_parser_parse(yaml_parser_t* parser, yaml_event_t* event) {
  CORVANE_FORWARD(yaml_parser_parse, parser, event);
}
void yaml_parser_set_input_string(yaml_parser_t* parser, const unsigned char* input, size_t size) {
  CORVANE_FORWARD(yaml_parser_set_input_string, parser, input, size);
}

}  // extern "C"
#pragma GCC visibility pop
