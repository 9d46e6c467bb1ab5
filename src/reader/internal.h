// Pieces shared between the reader's own files.
#pragma once

#include "reader/pst.h"

namespace kestrova {

// A data block's stored bytes decoded with the given method (and inflated).
Bytes DecodeBlockWith(const PstSource& source, const BlockRef& ref, int method);

// Chooses the encoding of data blocks: the header's method when the data
// agrees, else the method under which the most sampled blocks show valid
// heap headers.
void DetectEncoding(PstSource& source);

}  // namespace kestrova
