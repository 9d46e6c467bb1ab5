// Column layouts of the standard tables, as Outlook lays them out.
#pragma once

#include "pstwriter/ltp.h"

namespace kestrova::pstwriter {

const TableLayout& HierarchyTableLayout();
const TableLayout& ContentsTableLayout();
const TableLayout& AssocContentsTableLayout();
const TableLayout& SearchContentsTableLayout();
const TableLayout& AttachmentTableLayout();
const TableLayout& RecipientTemplateLayout();
// The per-message recipient table: the template columns plus the address
// columns recipients need.
const TableLayout& RecipientTableLayout();

}  // namespace kestrova::pstwriter
