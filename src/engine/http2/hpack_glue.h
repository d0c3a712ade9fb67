// The frame classes' link to the HPACK codec: a decoded block becomes name=value lines, and a
// list of fields becomes one block. Kept apart so that the frame layer sees the codec through
// these two calls only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "rtl/strings.h"
#include "rtl/types.h"
#include "transport/core/bytes.h"

namespace vrn {

class TvrnHTTP2_HPACK;

using THPACKFields = std::vector<std::pair<std::string, std::string>>;

// Decodes one complete header block into aHeaders (cleared first); the list's decoded size. A
// list larger than aKeep leaves aHeaders empty (see TvrnHTTP2_HPACK::Decode). Any decoding
// failure is a COMPRESSION_ERROR connection error (TvrnHTTP2Exception).
Int64 HPACKDecodeBlock(TvrnHTTP2_HPACK& aCodec, const TIdBytes& aBlock, TStringList& aHeaders,
                       Int64 aKeep = INT64_MAX);
// The block for aFields, in order, with whatever table-size update is pending in front.
TIdBytes HPACKEncodeFields(TvrnHTTP2_HPACK& aCodec, const THPACKFields& aFields);

}  // namespace vrn
