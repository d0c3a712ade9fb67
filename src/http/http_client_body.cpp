// The client's body reader: by length, by chunks, up to a multipart closing boundary or until
// the peer closes; content decoding through the compressor, META headers of HTML bodies and the
// charset of XML bodies.
#include <cstring>

#include "http/http_client.h"
#include "transport/core/global.h"

namespace vrn {

// ---------------------------------------------------------------------------------------------
// Content tests
// ---------------------------------------------------------------------------------------------

bool IsHtmlContent(const TIdEntityHeaderInfo* AInfo) {
  return MediaTypeIsOneOf(AInfo->ContentType(), {"text/html", "text/html-sandboxed", "application/xhtml+xml"});
}

bool IsXmlContent(const TIdEntityHeaderInfo* AInfo) {
  const std::string& type = AInfo->ContentType();
  if (MediaTypeIsOneOf(type, {"application/xml", "application/xml-external-parsed-entity", "application/xml-dtd"}))
    return true;
  // A text type is turned down whatever its suffix, so sniffing leaves its charset alone:
  // image/svg+xml passes, text/xml does not.
  return !MediaTypeIs(type, "text") && HasSuffixNoCase(MediaSubtypePart(type), "+xml");
}

// Reads the hex digits before the first ";" and ignores the chunk extension after it, so
// "1A;name=x" gives 26. Signs and inner blanks are refused, and error texts quote at most 64
// characters of the line.
Int64 ParseChunkSize(const std::string& ALine) {
  std::string line = ALine;
  std::string text = Trim(CutToken(line, ";"));
  // A blank size must not count as 0, since 0 is the chunk that ends the body.
  if (text.empty()) throw EIdHTTPInvalidChunkSize(Format(RSHTTPInvalidChunkSize, {Copy(ALine, 1, 64)}));
  uint64_t value = 0;
  for (char c : text) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else throw EIdHTTPInvalidChunkSize(Format(RSHTTPInvalidChunkSize, {Copy(ALine, 1, 64)}));
    // Tested before the shift, so no bits are lost: a value equal to the limit, shifted and given
    // a last digit F, comes to exactly INT64_MAX. Leading zeros cost nothing, as the value is
    // tested and not the digit count.
    if (value > (static_cast<uint64_t>(INT64_MAX) >> 4))
      throw EIdHTTPInvalidChunkSize(Format(RSHTTPInvalidChunkSize, {Copy(ALine, 1, 64)}));
    value = (value << 4) | static_cast<uint64_t>(d);
  }
  if (value > static_cast<uint64_t>(INT64_MAX))
    throw EIdHTTPInvalidChunkSize(Format(RSHTTPInvalidChunkSize, {Copy(ALine, 1, 64)}));
  return static_cast<Int64>(value);
}

// ---------------------------------------------------------------------------------------------
// XML charset
// ---------------------------------------------------------------------------------------------

namespace {

// One way a document's opening characters can be laid out in bytes. Start is compared with the
// first four bytes, Unit is the number of bytes per character, and Close with CloseLen is the ">"
// that ends the declaration in the same layout.
struct TXmlDeclForm {
  uint8_t Start[4];
  int Unit;
  uint8_t Close[4];
  int CloseLen;
  int CharByte;  // which byte of a unit holds the character; -1: UTF-16BE, -2: UTF-16LE, -3: EBCDIC
};

// The rows differ within their four Start bytes, so at most one matches and their order is free. A
// one-byte document that opens directly with its root element matches none and keeps the default
// encoding.
const TXmlDeclForm XmlForms[] = {
    {{0x00, 0x00, 0x00, 0x3C}, 4, {0x00, 0x00, 0x00, 0x3E}, 4, 3},
    {{0x00, 0x00, 0x3C, 0x00}, 4, {0x00, 0x00, 0x3E, 0x00}, 4, 2},
    {{0x3C, 0x00, 0x00, 0x00}, 4, {0x3E, 0x00, 0x00, 0x00}, 4, 0},
    {{0x00, 0x3C, 0x00, 0x00}, 4, {0x00, 0x3E, 0x00, 0x00}, 4, 1},
    {{0x00, 0x3C, 0x00, 0x3F}, 2, {0x00, 0x3E}, 2, 1},
    {{0x3C, 0x00, 0x3F, 0x00}, 2, {0x3E, 0x00}, 2, 0},
    {{0x3C, 0x3F, 0x78, 0x6D}, 1, {0x3E}, 1, 0},
    {{0x4C, 0x6F, 0xA7, 0x94}, 1, {0x6E}, 1, -3},
};

// Code page 037 for the characters an XML declaration uses; everything else is 1.
char EbcdicToAscii(uint8_t b) {
  switch (b) {
    case 0x05: return '\t';
    case 0x0D: return '\r';
    case 0x25: return '\n';
    case 0x40: return ' ';
    case 0x4B: return '.';
    case 0x4C: return '<';
    case 0x60: return '-';
    case 0x6D: return '_';
    case 0x6E: return '>';
    case 0x6F: return '?';
    case 0x7D: return '\'';
    case 0x7E: return '=';
    case 0x7F: return '"';
  }
  // The letters lie in separate runs of nine, nine and eight codes, so each run has its own base:
  // 0x94 gives 'j' + 3 = 'm' and 0xA7 gives 's' + 5 = 'x'.
  if (b >= 0x81 && b <= 0x89) return static_cast<char>('a' + b - 0x81);
  if (b >= 0x91 && b <= 0x99) return static_cast<char>('j' + b - 0x91);
  if (b >= 0xA2 && b <= 0xA9) return static_cast<char>('s' + b - 0xA2);
  if (b >= 0xC1 && b <= 0xC9) return static_cast<char>('A' + b - 0xC1);
  if (b >= 0xD1 && b <= 0xD9) return static_cast<char>('J' + b - 0xD1);
  if (b >= 0xE2 && b <= 0xE9) return static_cast<char>('S' + b - 0xE2);
  if (b >= 0xF0 && b <= 0xF9) return static_cast<char>('0' + b - 0xF0);
  // The value 1 cannot be mistaken for a letter, quote or "=", and the blank-skipping loops of
  // SniffXmlEncoding step over it because they pass everything up to a space.
  return 1;
}

}  // namespace

// Looks at the start of the stream for a byte order mark first and an XML declaration second.
// Without a stream, or when neither names an encoding, the answer is UTF-8.
std::string SniffXmlEncoding(TStream* AStream) {
  std::string result = "UTF-8";
  if (!AStream) return result;
  Int64 saved = AStream->Position();
  Int64 skip = 0;
  AStream->SetPosition(0);
  // Zeroed because three bytes are enough to go on, and the four-byte comparisons below would
  // otherwise read an unset last byte.
  uint8_t head[4] = {0, 0, 0, 0};
  Int64 got = AStream->Read(head, 4);
  if (got >= 3) {
    struct TMark {
      uint8_t Bytes[4];
      int Len;
      const char* Name;
      int Skip;
    };
    // The four-byte marks must stay ahead of the two-byte ones: FF FE 00 00 also begins with FF FE
    // and would be reported as UTF-16LE if that row came first.
    static const TMark marks[] = {
        {{0x00, 0x00, 0xFE, 0xFF}, 4, "UCS-4BE", 4}, {{0x00, 0x00, 0xFF, 0xFE}, 4, "", 4},
        {{0xFF, 0xFE, 0x00, 0x00}, 4, "UCS-4LE", 4}, {{0xFE, 0xFF, 0x00, 0x00}, 4, "", 4},
        {{0xFE, 0xFF}, 2, "UTF-16BE", 2},            {{0xFF, 0xFE}, 2, "UTF-16LE", 2},
        {{0xEF, 0xBB, 0xBF}, 3, "UTF-8", 3},
    };
    bool marked = false;
    for (const TMark& m : marks) {
      if (std::memcmp(head, m.Bytes, static_cast<size_t>(m.Len)) == 0) {
        result = m.Name;
        skip = m.Skip;
        marked = true;
        break;
      }
    }
    // A mark outranks the declaration, which is not read at all once a mark is found.
    if (!marked && got == 4) {
      for (const TXmlDeclForm& f : XmlForms) {
        if (std::memcmp(head, f.Start, 4) != 0) continue;
        // The declaration, unit by unit, up to its ">"; bounded by what a declaration can be.
        AStream->SetPosition(0);
        std::string decl;
        std::vector<uint8_t> unit(static_cast<size_t>(f.Unit));
        // The bound counts characters, not bytes, so a four-byte layout may read up to 16384
        // bytes. A stream that ends early only stops the loop; what was gathered is still
        // searched.
        for (int count = 0; count < 4096; ++count) {
          if (AStream->Read(unit.data(), f.Unit) < f.Unit) break;
          char c;
          if (f.CharByte == -3) c = EbcdicToAscii(unit[0]);
          else c = static_cast<char>(unit[static_cast<size_t>(f.CharByte)]);
          decl += c;
          // The raw unit is compared, not the decoded character, so all bytes of a wide ">" have
          // to match.
          if (std::memcmp(unit.data(), f.Close, static_cast<size_t>(f.CloseLen)) == 0) break;
        }
        // Picks the quoted value after "encoding", with blanks allowed around "=". For encoding =
        // 'ISO-8859-1' the result is ISO-8859-1.
        size_t p = decl.find("encoding");
        if (p != std::string::npos) {
          p += 8;
          while (p < decl.size() && static_cast<uint8_t>(decl[p]) <= ' ') ++p;
          if (p < decl.size() && decl[p] == '=') {
            ++p;
            while (p < decl.size() && static_cast<uint8_t>(decl[p]) <= ' ') ++p;
            if (p < decl.size() && (decl[p] == '"' || decl[p] == '\'')) {
              // The closing quote must be the same kind as the opening one; without it the default
              // stands.
              size_t end = decl.find(decl[p], p + 1);
              if (end != std::string::npos) {
                std::string value = Trim(decl.substr(p + 1, end - p - 1));
                if (!value.empty()) result = value;
              }
            }
          }
        }
        break;
      }
    }
  }
  AStream->SetPosition(saved + skip);
  return result;
}

// ---------------------------------------------------------------------------------------------
// The reader
// ---------------------------------------------------------------------------------------------

bool TIdCustomHTTP::WaitForInput(Integer ATimeout) {
  // Bytes already buffered answer at once. Otherwise the buffer is looked at again after the wait,
  // so the result means that there is something to read.
  if (!IOHandler()->InputBufferIsEmpty()) return true;
  IOHandler()->CheckForDataOnSource(ATimeout);
  return !IOHandler()->InputBufferIsEmpty();
}

// Decides in two steps: first whether the framing headers and options allow a body, then whether
// the method and status do. The framing is tested in the order ReadResponseBody uses, chunked
// before length, and the two must stay in step. False makes ReadResponseBody return without
// touching the connection.
bool TIdCustomHTTP::ResponseHasBody(TIdHTTPProtocol* AProtocol) {
  TIdHTTPResponse* response = AProtocol->Response();
  TIdHTTPRequest* request = AProtocol->Request();
  bool body;
  if (ContainsText(LowerCase(response->TransferEncoding), "chunked")) body = !HTTPOptions.Contains(hoNoReadChunked);
  else if (response->HasContentLength()) body = response->ContentLength() > 0;
  else body = !(MediaTypeIs(response->ContentType(), "multipart") && HTTPOptions.Contains(hoNoReadMultipartMIME));
  if (!body) return false;
  Integer code = response->ResponseCode();
  bool head = EqualsNoCase(request->Method, "HEAD") || EqualsNoCase(request->MethodOverride, "HEAD");
  // Replies to HEAD and those with 1xx, 204 or 304 carry no body even if their headers describe
  // one. Waiting for the 500 bytes a HEAD reply announces would stall the client.
  if (!head && code / 100 != 1 && code != 204 && code != 304) {
    // A redirect without length or chunks may have no body at all, and reading until the peer
    // closes could block on a connection kept open. Silence during the wait is therefore taken as
    // no body.
    if (code / 100 == 3 && !response->HasContentLength() &&
        !ContainsText(LowerCase(response->TransferEncoding), "chunked"))
      return WaitForInput(5000);
    return true;
  }
  return HTTPOptions.Contains(hoWaitForUnexpectedData) && WaitForInput(100);
}

void TIdCustomHTTP::ReadResponseBody(TIdHTTPProtocol* AProtocol) {
  if (!ResponseHasBody(AProtocol)) return;
  TIdHTTPResponse* response = AProtocol->Response();
  TStream* caller = response->ContentStream;

  enum { cmNone, cmMeta, cmXml } mode = cmNone;
  if (caller) {
    // application/xhtml+xml passes both content tests. Asked first, the HTML test wins unless META
    // parsing is switched off.
    if (IsHtmlContent(response) && !HTTPOptions.Contains(hoNoParseMetaHTTPEquiv)) mode = cmMeta;
    else if (IsXmlContent(Response()) && !HTTPOptions.Contains(hoNoParseXmlCharset)) mode = cmXml;
  }
  std::unique_ptr<TMemoryStream> standIn;
  // Parsing has to go back over the finished body, which an arbitrary caller's stream may not
  // allow, so anything but a memory stream is replaced for the time being.
  if (mode != cmNone && !dynamic_cast<TMemoryStream*>(caller)) {
    standIn = std::make_unique<TMemoryStream>();
    response->ContentStream = standIn.get();
  }
  // Puts the caller's stream back on every way out, exceptions included. Declared after standIn,
  // it is destroyed before it, so the response never points at a freed stream.
  struct TRestore {
    TIdHTTPResponse* R;
    TStream* S;
    ~TRestore() { R->ContentStream = S; }
  } restore{response, caller};

  TStream* content = response->ContentStream;
  // 0 means the bytes are stored as they came, 1 is deflate and 2 is gzip. Without a ready
  // compressor an encoded body reaches the caller still encoded.
  int decoder = 0;
  if (content && FCompressor && FCompressor->IsReady()) {
    if (EqualsNoCase(response->ContentEncoding, "deflate")) decoder = 1;
    else if (EqualsNoCase(response->ContentEncoding, "gzip")) decoder = 2;
  }
  std::unique_ptr<TMemoryStream> raw;
  // The encoded body is gathered whole in memory and decoded only after the transfer has ended.
  if (decoder) raw = std::make_unique<TMemoryStream>();
  TStream* target = decoder ? raw.get() : content;

  if (ContainsText(LowerCase(response->TransferEncoding), "chunked")) {
    ReadChunkedBody(response, target);
  } else if (response->HasContentLength()) {
    if (response->ContentLength() > 0) {
      try {
        if (target) IOHandler()->ReadStream(target, response->ContentLength(), false);
        else IOHandler()->Discard(response->ContentLength());
      } catch (const EIdConnClosedGracefully&) {
      }
    }
  } else if (MediaTypeIs(response->ContentType(), "multipart")) {
    // The closing boundary marks the end here, so the body can finish without the peer closing the
    // connection.
    ReadMultipartBody(response, target);
  } else {
    // With no framing at all, the end of the connection is the end of the body.
    if (target) IOHandler()->ReadStream(target, -1, true);
    else IOHandler()->DiscardAll();
  }

  if (decoder) {
    // Writing left the position at the end, and the decompressor has to start at the first byte.
    raw->SetPosition(0);
    if (decoder == 1) FCompressor->DecompressDeflateStream(raw.get(), content);
    else FCompressor->DecompressGZipStream(raw.get(), content);
  }
  if (mode == cmMeta) response->ApplyMetaHeaders();
  else if (mode == cmXml) response->CharSet = SniffXmlEncoding(content);

  if (standIn) {
    standIn->SetPosition(0);
    constexpr int64_t kCopy = 1048576;
    // Sized to the body but kept between 1 byte and 1 MiB: 300 bytes get a 300-byte buffer,
    // 5000000 bytes go over in five pieces. For an empty body the first read returns 0 and nothing
    // is written.
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(kCopy, std::max<int64_t>(standIn->Size(), 1))));
    for (;;) {
      int64_t n = standIn->Read(buf.data(), static_cast<int64_t>(buf.size()));
      if (n <= 0) break;
      caller->WriteBuffer(buf.data(), n);
    }
  }
}

// Reads size line, data and line end in turn until a size of 0, then the trailers. A null target
// drains the chunks, a handler gets each one whole in memory, and otherwise the data streams
// straight into the target.
void TIdCustomHTTP::ReadChunkedBody(TIdHTTPResponse* AResponse, TStream* ATarget) {
  ReportStatus(hsStatusText, {RSHTTPChunkStarted});
  BeginWork(wmRead, 0);
  // Pairs EndWork with BeginWork even when a bad size or a lost connection throws.
  struct TEnd {
    TIdCustomHTTP* H;
    ~TEnd() { H->EndWork(wmRead); }
  } end{this};
  Int64 size = ParseChunkSize(ReadHeaderLine());
  while (size != 0) {
    if (!ATarget) {
      IOHandler()->Discard(size);
    } else if (OnChunkReceived) {
      // ReadBytes is given an Integer, so a larger size must be refused before the cast could
      // change it.
      if (size > INT32_MAX) throw EIdHTTPInvalidChunkSize(Format(RSHTTPInvalidChunkSize, {IntToHex(static_cast<uint64_t>(size), 1)}));
      TIdBytes chunk;
      IOHandler()->ReadBytes(chunk, static_cast<Integer>(size), false);
      OnChunkReceived(this, chunk);
      if (!chunk.empty()) ATarget->WriteBuffer(chunk.data(), static_cast<int64_t>(chunk.size()));
    } else {
      // Measured by position and not by stream size, so a target that already holds data works
      // too.
      Int64 before = ATarget->Position();
      IOHandler()->ReadStream(ATarget, size, false);
      // ReadStream stops quietly when the peer closes; a short chunk is a cut body.
      if (ATarget->Position() - before < size) throw EIdConnClosedGracefully(RSConnectionClosedGracefully);
    }
    // The chunk's data ends with a line end and nothing else; more bytes mean the sizes lie.
    if (!ReadHeaderLine().empty()) throw EIdHTTPInvalidChunkSize(RSHTTPInvalidChunkEnd);
    size = ParseChunkSize(ReadHeaderLine());
  }
  // Trailers, bounded like the header block.
  Integer count = 0;
  for (std::string line = ReadHeaderLine(); !line.empty(); line = ReadHeaderLine()) {
    if (MaxHeaderLines < 1 || count < MaxHeaderLines) AResponse->RawHeaders()->Add(line);
    else if (count >= MaxHeaderLines * 10) throw EIdMaxCaptureLineExceeded(RSMaxCaptureLineExceeded);
    ++count;
  }
}

// Moves buffered bytes to the target until the closing boundary turns up. A close by the peer also
// ends the body, while silence beyond a set read timeout is an error.
void TIdCustomHTTP::ReadMultipartBody(TIdHTTPResponse* AResponse, TStream* ATarget) {
  std::string boundary = HeaderParamValue(AResponse->ContentType(), "boundary", QuoteHTTP);
  if (boundary.empty()) boundary = AResponse->RawHeaders()->GetParam("Content-Type", "boundary");
  TIdBytes terminator = TextToBytes("--" + boundary + "--");
  const Integer len = static_cast<Integer>(terminator.size());
  TIdBuffer* buffer = IOHandler()->InputBuffer();
  BeginWork(wmRead, 0);
  struct TEnd {
    TIdCustomHTTP* H;
    ~TEnd() { H->EndWork(wmRead); }
  } end{this};
  // Counts of zero or less are ignored, since the call in the loop yields them whenever the buffer
  // holds less than a terminator.
  auto move = [&](Integer ACount) {
    if (ACount <= 0) return;
    if (ATarget) buffer->ExtractToStream(ATarget, ACount);
    else buffer->Remove(ACount);
  };
  try {
    for (;;) {
      // Boundary "abc" makes the 7-byte terminator "--abc--". With 100 bytes buffered and no
      // match, 94 are moved and 6 stay, one short of a whole terminator.
      Integer p = buffer->IndexOf(terminator);
      if (p >= 0) {
        // The terminator itself belongs to the stored body; the rest of its line is then consumed
        // so that it is not left for the next reply.
        move(p + len);
        ReadHeaderLine();
        return;
      }
      // All but the last terminator-length bytes go, so a terminator split between reads is found.
      move(buffer->Size() - len + 1);
      Integer timeout = IOHandler()->ReadTimeout();
      // Without a read timeout the loop waits in slices of 1000 for as long as the connection
      // lasts. With one, a single silent wait ends the read.
      bool arrived = IOHandler()->CheckForDataOnSource(timeout > 0 ? timeout : 1000);
      IOHandler()->CheckForDisconnect(true, true);
      if (!arrived && timeout > 0) throw EIdReadTimeout(RSReadTimeout);
    }
  } catch (const EIdConnClosedGracefully&) {
    // The held-back tail can no longer become a terminator, so it is delivered as body.
    move(buffer->Size());
  }
}

}  // namespace vrn
