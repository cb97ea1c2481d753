// An empty ICU common-data package, for the programs that take ICU's code
// from its static archive. The character properties and root-locale case
// mappings that base/unicode.h asks for are compiled into that code; the
// data library holds locales, converters, collation and the like, which
// they never ask for, and would put 30 MB into each program image (an image
// the command runner hashes at every launch). Linked where the data
// library's entry point would be, this leaves ICU a valid package with no
// items in it.
#include <unicode/udata.h>
#include <unicode/utypes.h>

#include <cstddef>
#include <cstdint>

namespace quillmere {

// The layout ICU reads at its entry point: the mapped-data header (its size
// and two magic bytes), the data information, then a table of contents of
// offsets ("CmnD") that starts at the header size.
struct IcuEmptyCommonData {
  std::uint16_t header_size;
  std::uint8_t magic1;
  std::uint8_t magic2;
  UDataInfo info;
  std::uint8_t padding[8];
  std::uint32_t item_count;
};
static_assert(offsetof(IcuEmptyCommonData, item_count) == 32);

}  // namespace quillmere

extern "C" const quillmere::IcuEmptyCommonData U_ICUDATA_ENTRY_POINT = {
    .header_size = 32,
    .magic1 = 0xda,
    .magic2 = 0x27,
    .info = {.size = sizeof(UDataInfo),
             .reservedWord = 0,
             .isBigEndian = U_IS_BIG_ENDIAN,
             .charsetFamily = U_CHARSET_FAMILY,
             .sizeofUChar = sizeof(UChar),
             .reservedByte = 0,
             .dataFormat = {'C', 'm', 'n', 'D'},
             .formatVersion = {1, 0, 0, 0},
             .dataVersion = {0, 0, 0, 0}},
    .padding = {},
    .item_count = 0,
};
