// The exported message-id table, built at compile time from the id series.
//
// zul/messages.h declares zul_msgtbl as `const char *const zul_msgtbl[ZUL_MSG_COUNT]`. Here it is
// defined as a std::array of the same layout, because only a std::array can be filled by a
// consteval function; so this file does not include that header. The static_asserts below
// hold the two shapes together.
#include <array>
#include <type_traits>

#include "common/export.h"
#include "messages/msgid_ranges.h"

namespace zul::msgid {

using PointerTable = std::array<const char*, kCount>;

namespace {

constexpr std::array<IdText, kCount> kIdTexts = make_id_texts();

consteval PointerTable make_pointer_table() {
  PointerTable table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = kIdTexts[i].data();
  return table;
}

}  // namespace
}  // namespace zul::msgid

extern "C" ZUL_EXPORT_VAR constinit const zul::msgid::PointerTable zul_msgtbl =
    zul::msgid::make_pointer_table();

static_assert(sizeof(zul::msgid::PointerTable) == sizeof(const char* [zul::msgid::kCount]));
static_assert(alignof(zul::msgid::PointerTable) == alignof(const char*));
static_assert(std::is_standard_layout_v<zul::msgid::PointerTable>);
