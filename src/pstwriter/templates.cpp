/*
 * Builds the fixed row layouts of the standard tables, each once, on the first call, and hands out
 * a reference that stays valid until the program ends. A column is given as tag, byte offset in
 * the row, width and bit number in the row's existence bitmap. The four numbers after the columns
 * are the ends of the row's sections: 4- and 8-byte cells, 2-byte cells, 1-byte cells, and the
 * bitmap. Columns are listed by rising tag, while offsets and bits follow an order of their own.
 * The recipient table is the exception: it is derived from the recipient template's tags.
 */
#include "pstwriter/templates.h"

namespace kestrova::pstwriter {

const TableLayout& HierarchyTableLayout() {
  // The last 4-byte cell starts at 48 and ends at 52, there are no 2-byte cells, the one boolean
  // ends at 53, and 13 columns need 2 bitmap bytes, which gives 55. A new column means working out
  // these ends again.
  static const TableLayout layout = MakeTableLayout(
      {{0x0E300102, 20, 4, 6}, {0x0E330014, 24, 8, 7}, {0x0E340102, 32, 4, 8}, {0x0E380003, 36, 4, 9},
       {0x3001001F, 8, 4, 2}, {0x36020003, 12, 4, 3}, {0x36030003, 16, 4, 4}, {0x360A000B, 52, 1, 5},
       {0x3613001F, 40, 4, 10}, {0x66350003, 44, 4, 11}, {0x66360003, 48, 4, 12}, {0x67F20003, 0, 4, 0},
       {0x67F30003, 4, 4, 1}},
      52, 52, 53, 55);
  return layout;
}

const TableLayout& ContentsTableLayout() {
  // Cells are packed without padding: 0x0E330014 is 8 bytes wide at offset 92, so code must not
  // count on 8-byte alignment. The 27 columns need 4 bitmap bytes, from 118 to 122.
  static const TableLayout layout = MakeTableLayout(
      {{0x00170003, 20, 4, 5},   {0x001A001F, 12, 4, 3},   {0x00360003, 60, 4, 15},  {0x0037001F, 28, 4, 7},
       {0x00390040, 40, 8, 9},   {0x0042001F, 24, 4, 6},   {0x0057000B, 116, 1, 13}, {0x0058000B, 117, 1, 14},
       {0x0070001F, 68, 4, 17},  {0x00710102, 72, 4, 18},  {0x0E03001F, 56, 4, 12},  {0x0E04001F, 52, 4, 11},
       {0x0E060040, 32, 8, 8},   {0x0E070003, 16, 4, 4},   {0x0E080003, 48, 4, 10},  {0x0E170003, 8, 4, 2},
       {0x0E300102, 88, 4, 21},  {0x0E330014, 92, 8, 22},  {0x0E340102, 100, 4, 23}, {0x0E380003, 112, 4, 26},
       {0x0E3C0102, 108, 4, 25}, {0x0E3D0102, 104, 4, 24}, {0x10970003, 64, 4, 16},  {0x30080040, 80, 8, 20},
       {0x65C60003, 76, 4, 19},  {0x67F20003, 0, 4, 0},    {0x67F30003, 4, 4, 1}},
      116, 116, 118, 122);
  return layout;
}

const TableLayout& AssocContentsTableLayout() {
  // Strings, binaries and the multi-valued 0x68051003 take 4 bytes in the row, as the cell holds a
  // reference to the value and not the value.
  static const TableLayout layout = MakeTableLayout(
      {{0x001A001F, 12, 4, 3}, {0x0E070003, 16, 4, 4}, {0x0E170003, 8, 4, 2}, {0x3001001F, 20, 4, 5},
       {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}, {0x6800001F, 44, 4, 11}, {0x6803000B, 56, 1, 12},
       {0x68051003, 48, 4, 13}, {0x682F001F, 52, 4, 14}, {0x70030003, 24, 4, 6}, {0x70040102, 28, 4, 7},
       {0x70050102, 32, 4, 8}, {0x7006001F, 36, 4, 9}, {0x70070003, 40, 4, 10}},
      56, 56, 57, 59);
  return layout;
}

const TableLayout& SearchContentsTableLayout() {
  // The 19 columns take bits 0 to 18, hence 3 bitmap bytes after the three booleans: 75 + 3 = 78.
  static const TableLayout layout = MakeTableLayout(
      {{0x00170003, 28, 4, 7},  {0x001A001F, 20, 4, 5},  {0x00360003, 60, 4, 16}, {0x0037001F, 36, 4, 9},
       {0x0042001F, 32, 4, 8},  {0x0057000B, 72, 1, 14}, {0x0058000B, 73, 1, 15}, {0x0E03001F, 56, 4, 13},
       {0x0E04001F, 52, 4, 12}, {0x0E05001F, 12, 4, 3},  {0x0E060040, 40, 8, 10}, {0x0E070003, 24, 4, 6},
       {0x0E080003, 48, 4, 11}, {0x0E170003, 16, 4, 4},  {0x0E2A000B, 74, 1, 17}, {0x30080040, 64, 8, 18},
       {0x67F10003, 8, 4, 2},   {0x67F20003, 0, 4, 0},   {0x67F30003, 4, 4, 1}},
      72, 72, 75, 78);
  return layout;
}

const TableLayout& AttachmentTableLayout() {
  // With no 2-byte or 1-byte cells all three ends are 24, and six columns fit in a single bitmap
  // byte.
  static const TableLayout layout = MakeTableLayout({{0x0E200003, 12, 4, 3},
                                                     {0x3704001F, 20, 4, 5},
                                                     {0x37050003, 16, 4, 4},
                                                     {0x370B0003, 8, 4, 2},
                                                     {0x67F20003, 0, 4, 0},
                                                     {0x67F30003, 4, 4, 1}},
                                                    24, 24, 24, 25);
  return layout;
}

const TableLayout& RecipientTemplateLayout() {
  static const TableLayout layout = MakeTableLayout(
      {{0x0C150003, 24, 4, 7}, {0x0E0F000B, 48, 1, 2}, {0x0FF90102, 32, 4, 9}, {0x0FFE0003, 36, 4, 10},
       {0x0FFF0102, 16, 4, 5}, {0x3001001F, 20, 4, 6}, {0x3002001F, 8, 4, 3}, {0x3003001F, 12, 4, 4},
       {0x300B0102, 28, 4, 8}, {0x39000003, 40, 4, 11}, {0x39FF001F, 44, 4, 13}, {0x3A40000B, 49, 1, 12},
       {0x67F20003, 0, 4, 0}, {0x67F30003, 4, 4, 1}},
      48, 48, 50, 52);
  return layout;
}

const TableLayout& RecipientTableLayout() {
  // Only the tags are taken over, not the offsets: three more columns make 17, which need 3 bitmap
  // bytes where the template's 14 need 2, so the row has to be laid out afresh. The list passed on
  // is not in tag order, since 0x30000003 follows 0x67F30003.
  static const TableLayout layout = [] {
    std::vector<std::uint32_t> tags;
    for (const TableColumn& c : RecipientTemplateLayout().columns) tags.push_back(c.tag);
    for (std::uint32_t t : {0x30000003u, 0x39FE001Fu, 0x5FF6001Fu}) tags.push_back(t);
    return MakeTableLayout(tags);
  }();
  return layout;
}

}  // namespace kestrova::pstwriter
