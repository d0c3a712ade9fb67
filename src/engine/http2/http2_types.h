// The HTTP/2 vocabulary shared by the frame layer, the session and the HPACK codec: the
// enumerations whose ordinals are RFC 7540 wire codes, and the exception that carries an
// HTTP/2 error with the answer it calls for (GOAWAY or RST_STREAM).
#pragma once

#include <cstdint>
#include <string>

#include "rtl/sysutils.h"

namespace vrn {

// The first ten values are the RFC 7540 frame type codes.
enum Th2FrameType : uint8_t {
  h2ftDATA,
  h2ftHEADERS,
  h2ftPRIORITY,
  h2ftRST_STREAM,
  h2ftSETTINGS,
  h2ftPUSH_PROMISE,
  h2ftPING,
  h2ftGOAWAY,
  h2ftWINDOW_UPDATE,
  h2ftCONTINUATION,
  h2ftUNKNOWN
};

// The RFC 7540 error codes written in GOAWAY and RST_STREAM. A peer may send codes beyond
// these: keep received codes as uint32_t and convert only known ones.
enum Th2ErrorCodes : uint8_t {
  h2erNO_ERROR,
  h2erPROTOCOL_ERROR,
  h2erINTERNAL_ERROR,
  h2erFLOW_CONTROL_ERROR,
  h2erSETTINGS_TIMEOUT,
  h2erSTREAM_CLOSED,
  h2erFRAME_SIZE_ERROR,
  h2erREFUSED_STREAM,
  h2erCANCEL,
  h2erCOMPRESSION_ERROR,
  h2erCONNECT_ERROR,
  h2erENHANCE_YOUR_CALM,
  h2erINADEQUATE_SECURITY,
  h2erHTTP_1_1_REQUIRED
};

// GOAWAY ends the connection; RST_STREAM ends only the stream.
enum Th2ErrorResponse : uint8_t { h2errGO_AWAY, h2errRST_STREAM };

enum Th2FrameRole : uint8_t { h2frClientRead, h2frClientWrite, h2frServerRead, h2frServerWrite };

enum Th2StreamState : uint8_t {
  h2ssIdle,
  h2ssReservedLocal,
  h2ssReservedRemote,
  h2ssOpen,
  h2ssHalfClosedLocal,
  h2ssHalfClosedRemote,
  h2ssClosed
};

enum Th2Methods : uint8_t { h2meHead, h2meGet, h2mePost, h2meOptions, h2meTrace, h2mePut, h2meDelete, h2meConnect, h2mePatch };

// How a received body is delivered: once whole, piece by piece as DATA arrives, or both.
enum Th2FragmentedData : uint8_t { h2fdOnlyBuffer, h2fdOnlyFragmented, h2fdAll };

// An HTTP/2 protocol error: the code to send, whether it ends the connection or the stream,
// and the stream it concerns (0 for the connection).
class TvrnHTTP2Exception : public Exception {
 public:
  TvrnHTTP2Exception(Th2ErrorCodes aErrorCode, const std::string& Msg, Th2ErrorResponse aErrorResponse,
                     Integer aStreamIdentifier)
      : Exception(Msg), ErrorCode(aErrorCode), ErrorResponse(aErrorResponse), StreamIdentifier(aStreamIdentifier) {}
  std::string ClassName() const override { return "TvrnHTTP2Exception"; }
  [[noreturn]] void Raise() const override { throw *this; }

  Th2ErrorCodes ErrorCode;
  Th2ErrorResponse ErrorResponse;
  Integer StreamIdentifier;
};

[[noreturn]] inline void RaiseHTTP2Error(Th2ErrorCodes aErrorCode, const std::string& aMessage,
                                         Th2ErrorResponse aErrorResponse, Integer aStreamIdentifier) {
  throw TvrnHTTP2Exception(aErrorCode, aMessage, aErrorResponse, aStreamIdentifier);
}

}  // namespace vrn
