// WebSocket compression extensions: permessage-deflate (RFC 7692) and the older
// "x-webkit-deflate-frame", their negotiation in the opening handshake and the compression
// state of a connection. A WebSocket component owns one TvrnWSExtensions as configuration; each
// connection owns a copy (Assign) that holds what was negotiated and compresses and
// decompresses its messages.
#pragma once

#include <memory>
#include <string>

#include "engine/deflate.h"
#include "engine/ws_types.h"
#include "rtl/classes.h"
#include "rtl/streams.h"
#include "rtl/strings.h"

namespace vrn {

// Base of both compression extensions: the negotiation flags and one compressor and one
// decompressor of the connection it belongs to.
class TvrnWSExtension_Base : public TPersistent {
 public:
  VRN_CLASSNAME(TvrnWSExtension_Base)
  // From any extension copies Enabled; anything else raises EConvertError.
  void Assign(const TPersistent* Source) override;

  // Negotiated on this connection.
  bool Active() const { return FActive; }
  void SetActive(bool Value) { FActive = Value; }
  // May be offered (client) or accepted (server).
  bool Enabled() const { return FEnabled; }
  void SetEnabled(bool Value) { FEnabled = Value; }
  TwsApplicationMode Mode() const { return FMode; }
  void SetMode(TwsApplicationMode Value) { FMode = Value; }
  // RSV1 of the data frame that started the message being read (see DecodeHeader).
  bool MessageCompressed() const { return FMessageCompressed; }

  // "Sec-WebSocket-Extensions: " followed by the header extension text.
  virtual std::string GetHeaderExtension();
  // Whether one comma-separated item of an offer or an answer names this extension.
  virtual bool DecodeExtension(const std::string& aExtension);
  // Takes RSV1 of a frame's first byte as MessageCompressed; frames that cannot start a
  // compressed unit (control frames, and continuation frames where the message is the unit)
  // leave it alone, so a ping between fragments does not change it.
  virtual void DecodeHeader(Byte aByte) = 0;
  // Marks a frame's first byte as compressed (RSV1).
  void EncodeHeader(Byte& aByte) const { aByte |= 0x40; }
  // The extension's token.
  virtual std::string GetName() const = 0;

  // Compresses the whole content of aStream in place (position 0 afterwards). Raises
  // ECompressionError; after a failure the extension never compresses again.
  void Compress(TStream& aStream);
  // Decompresses the whole content of aStream in place (position at its end afterwards).
  // Raises EDecompressionLimitError when the result would pass aMaxSize bytes and
  // EDecompressionError for corrupt data; after either the extension never decompresses again.
  void Decompress(TStream& aStream, int64_t aMaxSize);
  // The connection has ended: the compressor and decompressor states go (later calls fail).
  void ReleaseCoders() {
    FDeflater.Release();
    FInflater.Release();
  }

 protected:
  // zlib parameters for the direction this side sends and the one it receives.
  virtual TvrnDeflateSettings CompressSettings() const = 0;
  virtual TvrnInflateSettings DecompressSettings() const = 0;

  std::string FHeaderExtension;
  bool FMessageCompressed = false;

 private:
  bool FActive = false;
  bool FEnabled = false;
  TwsApplicationMode FMode = appNone;
  TvrnDeflater FDeflater;
  TvrnInflater FInflater;
};

// permessage-deflate: each message is compressed as a whole; RSV1 marks its first frame.
class TvrnWSExtension_PerMessage_Deflate : public TvrnWSExtension_Base {
 public:
  VRN_CLASSNAME(TvrnWSExtension_PerMessage_Deflate)
  // From the same class copies Mode, Enabled, the window bits, the context-takeover switches
  // and MemLevel; from another extension only Enabled.
  void Assign(const TPersistent* Source) override;

  // Window bits of the server-to-client direction, 8..15. Setting another value raises
  // Exception "Invalid Value for WindowBits %d" and keeps the old one.
  int ServerMaxWindowBits() const { return FServerMaxWindowBits; }
  void SetServerMaxWindowBits(int Value);
  bool ServerNoContextTakeOver() const { return FServerNoContextTakeOver; }
  void SetServerNoContextTakeOver(bool Value) { FServerNoContextTakeOver = Value; }
  // Window bits of the client-to-server direction, 8..15 (raises as above).
  int ClientMaxWindowBits() const { return FClientMaxWindowBits; }
  void SetClientMaxWindowBits(int Value);
  bool ClientNoContextTakeOver() const { return FClientNoContextTakeOver; }
  void SetClientNoContextTakeOver(bool Value) { FClientNoContextTakeOver = Value; }
  // zlib memory level of the compressor.
  int MemLevel() const { return FMemLevel; }
  void SetMemLevel(int Value) { FMemLevel = Value; }

  // A client's offer, built from the settings; on a server the answer DecodeExtension built.
  std::string GetHeaderExtension() override;
  // Recognises "permessage-deflate" in an item, applies its parameters and builds the answer.
  // A window-bits value outside 8..15 raises "Invalid Value for WindowBits %d", one that is not
  // a number EConvertError; either fails the handshake.
  bool DecodeExtension(const std::string& aExtension) override;
  void DecodeHeader(Byte aByte) override;
  std::string GetName() const override;

 protected:
  TvrnDeflateSettings CompressSettings() const override;
  TvrnInflateSettings DecompressSettings() const override;

 private:
  int FServerMaxWindowBits = 15;
  bool FServerNoContextTakeOver = false;
  int FClientMaxWindowBits = 15;
  bool FClientNoContextTakeOver = false;
  int FMemLevel = 9;
};

// x-webkit-deflate-frame: each frame is compressed on its own, always with context takeover,
// and carries RSV1. No parameter is negotiated.
class TvrnWSExtension_DeflateFrame : public TvrnWSExtension_Base {
 public:
  TvrnWSExtension_DeflateFrame();
  VRN_CLASSNAME(TvrnWSExtension_DeflateFrame)
  // From the same class copies Mode, Enabled and WindowBits; from another extension only
  // Enabled.
  void Assign(const TPersistent* Source) override;

  // Window bits of both directions, 8..15 (raises as permessage-deflate's do).
  int WindowBits() const { return FWindowBits; }
  void SetWindowBits(int Value);

  bool DecodeExtension(const std::string& aExtension) override;
  void DecodeHeader(Byte aByte) override;
  std::string GetName() const override;

 protected:
  TvrnDeflateSettings CompressSettings() const override;
  TvrnInflateSettings DecompressSettings() const override;

 private:
  int FWindowBits = 15;
};

// The compression extensions of a component (configuration) or of a connection (negotiated
// state). The handshake calls DecodeExtensions and WriteHeader; the frame writer asks
// Compression and PerFrameCompression and calls EncodeHeader and WriteStream; the frame reader
// calls ValidRSV, DecodeHeader and ReadStream.
class TvrnWSExtensions : public TPersistent {
 public:
  TvrnWSExtensions();
  VRN_CLASSNAME(TvrnWSExtensions)
  // From another TvrnWSExtensions copies Mode and both extensions' settings, never what was
  // negotiated.
  void Assign(const TPersistent* Source) override;

  TvrnWSExtension_PerMessage_Deflate* PerMessage_Deflate() const { return FPerMessage_Deflate.get(); }
  TvrnWSExtension_DeflateFrame* DeflateFrame() const { return FDeflateFrame.get(); }
  TwsApplicationMode Mode() const { return FMode; }
  // Stores the mode and gives it to both extensions.
  void SetMode(TwsApplicationMode Value);
  // DecodeExtensions activated an extension.
  bool ExtensionNegotiated() const { return FExtensionNegotiated; }
  // An extension is active: data messages are compressed.
  bool Compression() const { return FDeflateFrame->Active() || FPerMessage_Deflate->Active(); }
  // deflate-frame is the active extension: the writer compresses every frame on its own and
  // marks each with RSV1, and the reader decompresses each frame. Otherwise (permessage-deflate)
  // the writer compresses the whole message once, cuts it into frames and marks the first only,
  // and the reader decompresses the joined message.
  bool PerFrameCompression() const;
  // The tokens of the active extensions.
  TStringList* List();

  // Activates the enabled extensions that aExtensions (a Sec-WebSocket-Extensions value: an
  // offer on a server, an answer on a client) names. permessage-deflate is preferred, and once
  // it is active deflate-frame stays inactive. Raises as DecodeExtension does.
  void DecodeExtensions(const std::string& aExtensions);
  // Appends a "Sec-WebSocket-Extensions: " line per extension: on a client for each enabled one
  // (the offer), otherwise for each active one (the answer).
  void WriteHeader(TStrings* aHeader);

  // The connection has ended: both extensions' compression states go.
  void ReleaseCoders() {
    FPerMessage_Deflate->ReleaseCoders();
    FDeflateFrame->ReleaseCoders();
  }

  // Gives a frame's first byte to the active extensions (see TvrnWSExtension_Base::DecodeHeader).
  void DecodeHeader(Byte aByte);
  // Sets RSV1 on a frame's first byte when an extension is active.
  void EncodeHeader(Byte& aByte) const;
  // Whether the RSV bits of a frame's first byte are allowed by what was negotiated: RSV2 and
  // RSV3 never are; RSV1 only on data frames, and with permessage-deflate only on the first
  // frame of a message.
  bool ValidRSV(Byte aByte) const;

  // Decompresses the message (deflate-frame: the frame payload) in aStream in place when the
  // active extension marked it compressed; otherwise leaves it. Raises TvrnWSMessageTooBig when
  // the result would pass aMaxSize bytes (the reader closes with 1009) and TvrnWSException
  // "Error Deflating Frame." for anything else (the reader closes with a protocol error).
  void ReadStream(TStream& aStream, int64_t aMaxSize = DefaultWSMaxMessageSize);
  // Compresses the whole message (deflate-frame: the frame payload) in aStream in place when an
  // extension is active. Raises TvrnWSException "Error Inflating Frame." on failure; the writer
  // then closes the connection, since the peer could not follow any later message.
  void WriteStream(TStream& aStream);

 private:
  TOwned<TvrnWSExtension_PerMessage_Deflate> FPerMessage_Deflate;
  TOwned<TvrnWSExtension_DeflateFrame> FDeflateFrame;
  TOwned<TStringList> FList;
  TwsApplicationMode FMode = appNone;
  bool FExtensionNegotiated = false;
};

}  // namespace vrn
