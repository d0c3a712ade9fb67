/*
 * Converts between whole header blocks and field lists through the caller's codec, whose table
 * carries over between calls, so blocks must pass in wire order.
 */
#include "engine/http2/hpack_glue.h"

#include "engine/http2/hpack.h"

namespace vrn {

Int64 HPACKDecodeBlock(TvrnHTTP2_HPACK& aCodec, const TIdBytes& aBlock, TStringList& aHeaders, Int64 aKeep) {
  try {
    return aCodec.Decode(aBlock, 0, static_cast<Integer>(aBlock.size()), aHeaders, aKeep);
  } catch (const TvrnHTTP2Exception&) {
    // Keeps the codec's own error code and scope; other exceptions, such as std::bad_alloc, are
    // converted below.
    throw;
  } catch (const std::exception& e) {
    // A decoder that failed part-way no longer agrees with the peer's table.
    RaiseHTTP2Error(h2erCOMPRESSION_ERROR, e.what(), h2errGO_AWAY, 0);
  }
}

TIdBytes HPACKEncodeFields(TvrnHTTP2_HPACK& aCodec, const THPACKFields& aFields) {
  std::vector<TvrnHTTP2_TableEntry> entries;
  entries.reserve(aFields.size());
  for (const auto& f : aFields) {
    TvrnHTTP2_TableEntry e;
    e.Name = f.first;
    e.Value = f.second;
    // Sensitive stays false, so no field here requests a never-indexed literal.
    entries.push_back(std::move(e));
  }
  TIdBytes block;
  // This overload grows the block, so no field is dropped for lack of room.
  aCodec.Encode(entries, block);
  return block;
}

}  // namespace vrn
