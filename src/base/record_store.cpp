// The random draw of record ids, which tests may replace.
#include "base/record_store.h"

namespace corvane::base::detail {

Result<std::string> (*draw_id)() = [] { return RandomHex(4); };

}  // namespace corvane::base::detail
