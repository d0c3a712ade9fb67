// Base64 (RFC 4648 alphabet, "=" fill, no line breaks) on the 3-to-4 coders. Used for
// credentials, tokens, multipart bodies and the handshake's accept value.
#pragma once

#include "transport/text/coder.h"

namespace vrn {

inline constexpr const char* GBase64CodeTable =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

class TIdEncoderMIME : public TIdEncoder3to4, public TIdEncoderClassOps<TIdEncoderMIME> {
 public:
  using TIdEncoder3to4::TIdEncoder3to4;
  VRN_CLASSNAME(TIdEncoderMIME)

 protected:
  void PrepareComponent() override;
};

class TIdDecoderMIME : public TIdDecoder4to3, public TIdDecoderClassOps<TIdDecoderMIME> {
 public:
  using TIdDecoder4to3::TIdDecoder4to3;
  VRN_CLASSNAME(TIdDecoderMIME)

 protected:
  void PrepareComponent() override;
};

// The process-wide base64 decode table, built on first use.
const TIdDecodeTable& GBase64DecodeTable();

}  // namespace vrn
