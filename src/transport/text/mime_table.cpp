/*
 * Turns a file name into a MIME type and a MIME type into a file extension. The built-in list,
 * optionally overlaid with the system's type file, is first gathered as "ext=type" lines in a
 * string list; LoadFromStrings then cuts those lines apart and hands them to AddMimeType, which
 * normalises them and fills the table. The table is two parallel vectors plus two hash maps
 * holding positions in them, so the four containers have to change together. Filling can be lazy:
 * a lookup that misses calls BuildCache and tries once more, so lookups may alter the table and
 * concurrent callers need a lock around them.
 */
#include "transport/text/mime_table.h"

#include <fstream>
#include <memory>
#include <sstream>
#include <unordered_map>

#include "rtl/sysutils.h"
#include "transport/core/exceptions.h"

namespace vrn {

namespace {

// The built-in list, in its order; twelve extensions appear twice and the first line wins.
constexpr const char* cDefaultMimeTypes[] = {
    ".nml=animation/narrative", ".aac=audio/mp4", ".aif=audio/x-aiff",
    ".aifc=audio/x-aiff", ".aiff=audio/x-aiff", ".au=audio/basic",
    ".gsm=audio/x-gsm", ".kar=audio/midi", ".m3u=audio/mpegurl",
    ".m3u=audio/x-mpegurl", ".m4a=audio/mp4", ".mid=audio/midi",
    ".midi=audio/midi", ".mpega=audio/mpeg", ".mp2=audio/x-mpg",
    ".mp2=video/mpeg", ".mp3=audio/x-mpg", ".mp3=video/mpeg",
    ".mpga=audio/mpeg", ".pls=audio/x-scpls", ".qcp=audio/vnd.qcelp",
    ".ra=audio/x-realaudio", ".ram=audio/x-pn-realaudio", ".rm=audio/x-pn-realaudio",
    ".rm=application/vnd.rn-realmedia", ".sd2=audio/x-sd2", ".sid=audio/prs.sid",
    ".snd=audio/basic", ".wav=audio/x-wav", ".wax=audio/x-ms-wax",
    ".wma=audio/x-ms-wma", ".mjf=audio/x-vnd.audioexplosion.mjuicemediafile", ".art=image/x-jg",
    ".bmp=image/bmp", ".cdr=image/x-coreldraw", ".cdt=image/x-coreldrawtemplate",
    ".cpt=image/x-corelphotopaint", ".cpt=application/mac-compactpro", ".djv=image/vnd.djvu",
    ".djvu=image/vnd.djvu", ".gif=image/gif", ".ief=image/ief",
    ".ico=image/x-icon", ".jng=image/x-jng", ".jpg=image/jpeg",
    ".jpeg=image/jpeg", ".jpe=image/jpeg", ".pat=image/x-coreldrawpattern",
    ".pcx=image/pcx", ".pbm=image/x-portable-bitmap", ".pgm=image/x-portable-graymap",
    ".pict=image/x-pict", ".png=image/x-png", ".pnm=image/x-portable-anymap",
    ".pntg=image/x-macpaint", ".ppm=image/x-portable-pixmap", ".psd=image/x-psd",
    ".qtif=image/x-quicktime", ".ras=image/x-cmu-raster", ".rf=image/vnd.rn-realflash",
    ".rgb=image/x-rgb", ".rp=image/vnd.rn-realpix", ".sgi=image/x-sgi",
    ".svg=image/svg+xml", ".svgz=image/svg+xml", ".targa=image/x-targa",
    ".tif=image/x-tiff", ".wbmp=image/vnd.wap.wbmp", ".wbmp=image/vnd.wap.wbmp",
    ".webp=image/webp", ".xbm=image/xbm", ".xbm=image/x-xbitmap",
    ".xpm=image/x-xpixmap", ".xwd=image/x-xwindowdump", ".323=text/h323",
    ".xml=text/xml", ".xml=text/xml", ".uls=text/iuls",
    ".txt=text/plain", ".rtx=text/richtext", ".wsc=text/scriptlet",
    ".rt=text/vnd.rn-realtext", ".htt=text/webviewhtml", ".htc=text/x-component",
    ".vcf=text/x-vcard", ".asf=video/x-ms-asf", ".asf=application/vnd.ms-asf",
    ".asx=video/x-ms-asf", ".asx=video/x-ms-asf-plugin", ".avi=video/x-msvideo",
    ".dl=video/dl", ".dv=video/dv", ".flc=video/flc",
    ".fli=video/fli", ".gl=video/gl", ".lsf=video/x-la-asf",
    ".lsx=video/x-la-asf", ".mng=video/x-mng", ".mp4=video/mpeg",
    ".mpeg=video/x-mpeg2a", ".mpa=video/mpeg", ".mpe=video/mpeg",
    ".mpg=video/mpeg", ".ogv=video/ogg", ".moov=video/quicktime",
    ".mov=video/quicktime", ".mxu=video/vnd.mpegurl", ".qt=video/quicktime",
    ".qtc=video/x-qtc", ".rv=video/vnd.rn-realvideo", ".ivf=video/x-ivf",
    ".webm=video/webm", ".wm=video/x-ms-wm", ".wmp=video/x-ms-wmp",
    ".wmv=video/x-ms-wmv", ".wmx=video/x-ms-wmx", ".wvx=video/x-ms-wvx",
    ".rms=video/vnd.rn-realvideo-secure", ".movie=video/x-sgi-movie", ".7z=application/x-7z-compressed",
    ".a=application/x-archive", ".aab=application/x-authorware-bin", ".aam=application/x-authorware-map",
    ".aas=application/x-authorware-seg", ".abw=application/x-abiword", ".ace=application/x-ace-compressed",
    ".ai=application/postscript", ".alz=application/x-alz-compressed", ".ani=application/x-navi-animation",
    ".arj=application/x-arj", ".bat=application/x-msdos-program", ".bcpio=application/x-bcpio",
    ".boz=application/x-bzip2", ".bz=application/x-bzip", ".bz2=application/x-bzip2",
    ".cab=application/vnd.ms-cab-compressed", ".cat=application/vnd.ms-pki.seccat", ".ccn=application/x-cnc",
    ".cco=application/x-cocoa", ".cdf=application/x-netcdf", ".cer=application/x-x509-ca-cert",
    ".chm=application/vnd.ms-htmlhelp", ".chrt=application/vnd.kde.kchart", ".cil=application/vnd.ms-artgalry",
    ".class=application/java-vm", ".com=application/x-msdos-program", ".clp=application/x-msclip",
    ".cpio=application/x-cpio", ".cqk=application/x-cqk", ".crd=application/x-mscardfile",
    ".crl=application/pkix-crl", ".csh=application/x-csh", ".dar=application/x-dar",
    ".dbf=application/x-dbase", ".dcr=application/x-director", ".deb=application/x-debian-package",
    ".dir=application/x-director", ".dist=application/octet-stream", ".distz=application/octet-stream",
    ".dll=application/x-msdos-program", ".dmg=application/x-apple-diskimage", ".doc=application/msword",
    ".dot=application/msword", ".dvi=application/x-dvi", ".dxr=application/x-director",
    ".ebk=application/x-expandedbook", ".eps=application/postscript", ".evy=application/envoy",
    ".exe=application/x-msdos-program", ".fdf=application/vnd.fdf", ".fif=application/fractals",
    ".flm=application/vnd.kde.kivio", ".fml=application/x-file-mirror-list", ".gzip=application/x-gzip",
    ".gnumeric=application/x-gnumeric", ".gtar=application/x-gtar", ".gz=application/x-gzip",
    ".hdf=application/x-hdf", ".hlp=application/winhlp", ".hpf=application/x-icq-hpf",
    ".hqx=application/mac-binhex40", ".hta=application/hta", ".ims=application/vnd.ms-ims",
    ".ins=application/x-internet-signup", ".iii=application/x-iphone", ".iso=application/x-iso9660-image",
    ".jar=application/java-archive", ".karbon=application/vnd.kde.karbon", ".kfo=application/vnd.kde.kformula",
    ".kon=application/vnd.kde.kontour", ".kpr=application/vnd.kde.kpresenter", ".kpt=application/vnd.kde.kpresenter",
    ".kwd=application/vnd.kde.kword", ".kwt=application/vnd.kde.kword", ".latex=application/x-latex",
    ".lha=application/x-lha", ".lcc=application/fastman", ".lrm=application/vnd.ms-lrm",
    ".lz=application/x-lzip", ".lzh=application/x-lzh", ".lzma=application/x-lzma",
    ".lzo=application/x-lzop", ".lzx=application/x-lzx", ".m13=application/x-msmediaview",
    ".m14=application/x-msmediaview", ".mpp=application/vnd.ms-project", ".mvb=application/x-msmediaview",
    ".man=application/x-troff-man", ".mdb=application/x-msaccess", ".me=application/x-troff-me",
    ".ms=application/x-troff-ms", ".msi=application/x-msi", ".mpkg=application/vnd.apple.installer+xml",
    ".mny=application/x-msmoney", ".nix=application/x-mix-transfer", ".o=application/octet-stream",
    ".oda=application/oda", ".odb=application/vnd.oasis.opendocument.database", ".odc=application/vnd.oasis.opendocument.chart",
    ".odf=application/vnd.oasis.opendocument.formula", ".odg=application/vnd.oasis.opendocument.graphics", ".odi=application/vnd.oasis.opendocument.image",
    ".odm=application/vnd.oasis.opendocument.text-master", ".odp=application/vnd.oasis.opendocument.presentation", ".ods=application/vnd.oasis.opendocument.spreadsheet",
    ".ogg=application/ogg", ".odt=application/vnd.oasis.opendocument.text", ".otg=application/vnd.oasis.opendocument.graphics-template",
    ".oth=application/vnd.oasis.opendocument.text-web", ".otp=application/vnd.oasis.opendocument.presentation-template", ".ots=application/vnd.oasis.opendocument.spreadsheet-template",
    ".ott=application/vnd.oasis.opendocument.text-template", ".p10=application/pkcs10", ".p12=application/x-pkcs12",
    ".p7b=application/x-pkcs7-certificates", ".p7m=application/pkcs7-mime", ".p7r=application/x-pkcs7-certreqresp",
    ".p7s=application/pkcs7-signature", ".package=application/vnd.autopackage", ".pfr=application/font-tdpfr",
    ".pkg=application/octet-stream", ".pdf=application/pdf", ".pko=application/vnd.ms-pki.pko",
    ".pl=application/x-perl", ".pnq=application/x-icq-pnq", ".pot=application/vnd.ms-powerpoint",
    ".pps=application/vnd.ms-powerpoint", ".ppt=application/vnd.ms-powerpoint", ".ppz=application/vnd.ms-powerpoint",
    ".ps=application/postscript", ".pub=application/x-mspublisher", ".qpw=application/x-quattropro",
    ".qtl=application/x-quicktimeplayer", ".rar=application/x-rar-compressed", ".rdf=application/rdf+xml",
    ".rdf=application/rdf+xml", ".rjs=application/vnd.rn-realsystem-rjs", ".rmf=application/vnd.rn-realsystem-rmf",
    ".rmp=application/vnd.rn-rn_music_package", ".rmx=application/vnd.rn-realsystem-rmx", ".rnx=application/vnd.rn-realplayer",
    ".rpm=application/x-redhat-package-manager", ".rsml=application/vnd.rn-rsml", ".rtsp=application/x-rtsp",
    ".rss=application/rss+xml", ".rss=application/rss+xml", ".scm=application/x-icq-scm",
    ".ser=application/java-serialized-object", ".scd=application/x-msschedule", ".sda=application/vnd.stardivision.draw",
    ".sdc=application/vnd.stardivision.calc", ".sdd=application/vnd.stardivision.impress", ".sdp=application/x-sdp",
    ".setpay=application/set-payment-initiation", ".setreg=application/set-registration-initiation", ".sh=application/x-sh",
    ".shar=application/x-shar", ".shw=application/presentations", ".sit=application/x-stuffit",
    ".sitx=application/x-stuffitx", ".skd=application/x-koan", ".skm=application/x-koan",
    ".skp=application/x-koan", ".skt=application/x-koan", ".smf=application/vnd.stardivision.math",
    ".smi=application/smil", ".smil=application/smil", ".spl=application/futuresplash",
    ".ssm=application/streamingmedia", ".sst=application/vnd.ms-pki.certstore", ".stc=application/vnd.sun.xml.calc.template",
    ".std=application/vnd.sun.xml.draw.template", ".sti=application/vnd.sun.xml.impress.template", ".stl=application/vnd.ms-pki.stl",
    ".stw=application/vnd.sun.xml.writer.template", ".svi=application/softvision", ".sv4cpio=application/x-sv4cpio",
    ".sv4crc=application/x-sv4crc", ".swf=application/x-shockwave-flash", ".swf1=application/x-shockwave-flash",
    ".sxc=application/vnd.sun.xml.calc", ".sxi=application/vnd.sun.xml.impress", ".sxm=application/vnd.sun.xml.math",
    ".sxw=application/vnd.sun.xml.writer", ".sxg=application/vnd.sun.xml.writer.global", ".t=application/x-troff",
    ".tar=application/x-tar", ".tcl=application/x-tcl", ".tex=application/x-tex",
    ".texi=application/x-texinfo", ".texinfo=application/x-texinfo", ".tbz=application/x-bzip-compressed-tar",
    ".tbz2=application/x-bzip-compressed-tar", ".tgz=application/x-gzip", ".tlz=application/x-lzip-compressed-tar",
    ".tr=application/x-troff", ".trm=application/x-msterminal", ".troff=application/x-troff",
    ".tsp=application/dsptype", ".torrent=application/x-bittorrent", ".ttz=application/t-time",
    ".txz=application/x-xz-compressed-tar", ".udeb=application/x-debian-package", ".uin=application/x-icq",
    ".urls=application/x-url-list", ".ustar=application/x-ustar", ".vcd=application/x-cdlink",
    ".vor=application/vnd.stardivision.writer", ".vsl=application/x-cnet-vsl", ".wcm=application/vnd.ms-works",
    ".wb1=application/x-quattropro", ".wb2=application/x-quattropro", ".wb3=application/x-quattropro",
    ".wdb=application/vnd.ms-works", ".wks=application/vnd.ms-works", ".wmd=application/x-ms-wmd",
    ".wms=application/x-ms-wms", ".wmz=application/x-ms-wmz", ".wp5=application/wordperfect5.1",
    ".wpd=application/wordperfect", ".wpl=application/vnd.ms-wpl", ".wps=application/vnd.ms-works",
    ".wri=application/x-mswrite", ".xfdf=application/vnd.adobe.xfdf", ".xls=application/vnd.ms-excel",
    ".xlb=application/vnd.ms-excel", ".xpi=application/x-xpinstall", ".xps=application/vnd.ms-xpsdocument",
    ".xsd=application/vnd.sun.xml.xsd", ".xul=application/vnd.mozilla.xul+xml", ".z=application/x-compress",
    ".zoo=application/x-zoo", ".zip=application/x-zip-compressed", ".wml=text/vnd.wap.wml",
    ".wmlc=application/vnd.wap.wmlc", ".wmls=text/vnd.wap.wmlscript", ".wmlsc=application/vnd.wap.wmlscriptc",
    ".asm=text/x-asm", ".p=text/x-pascal", ".pas=text/x-pascal",
    ".cs=text/x-csharp", ".c=text/x-csrc", ".c++=text/x-c++src",
    ".cpp=text/x-c++src", ".cxx=text/x-c++src", ".cc=text/x-c++src",
    ".h=text/x-chdr", ".h++=text/x-c++hdr", ".hpp=text/x-c++hdr",
    ".hxx=text/x-c++hdr", ".hh=text/x-c++hdr", ".java=text/x-java",
    ".css=text/css", ".js=text/javascript", ".htm=text/html",
    ".html=text/html", ".xhtml=application/xhtml+xml", ".xht=application/xhtml+xml",
    ".ls=text/javascript", ".mocha=text/javascript", ".shtml=server-parsed-html",
    ".sgm=text/sgml", ".sgml=text/sgml", ".mht=message/rfc822",
};

// The system's table: "type ext1 ext2 ..." lines, "#" comments. A later line for an extension
// replaces the value already listed; the positions are indexed once, since the file has about
// two thousand extensions and a scan of the list for each made the first lookup take seconds.
void LoadSystemTypes(TStrings* AList, const std::string& AFileName) {
  std::ifstream in(AFileName);
  // A file that does not open leaves the list as it was, so the built-in types still serve on a
  // system without it.
  if (!in) return;
  // Maps a lower-case extension, dot included, to its position in AList. emplace ignores a key it
  // already holds, so for an extension listed twice the map points at the first line, the one
  // AddMimeType will later accept. Pointing at the second would make a replacement below have no
  // effect.
  std::unordered_map<std::string, int> at;
  for (int i = 0; i < AList->Count(); ++i) {
    const std::string line = AList->Strings(i);
    size_t eq = line.find('=');
    if (eq != std::string::npos) at.emplace(LowerCase(line.substr(0, eq)), i);
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream words(line);
    std::string type, ext;
    // A line of blanks passes the test above but yields no word, so it is dropped here.
    if (!(words >> type)) continue;
    type = LowerCase(type);
    // With "audio/mpeg mpga mp3", both extensions are already listed. The first ".mp3" line
    // becomes ".mp3=audio/mpeg"; the second built-in one, ".mp3=video/mpeg", stays in the list but
    // is rejected as a duplicate when the table is loaded. A type with no extensions after it adds
    // nothing.
    while (words >> ext) {
      ext = LowerCase(ext);
      // Extraction with >> yields at least one character, so ext[0] exists. The map keys carry the
      // dot, so "mp3" has to become ".mp3" before the search.
      if (ext[0] != '.') ext.insert(0, ".");
      auto found = at.find(ext);
      if (found != at.end()) {
        // Rewriting in place keeps the extension's rank in the list. Rank matters because the
        // first extension loaded for a type becomes that type's default.
        AList->Put(found->second, ext + "=" + type);
      } else {
        // Count is read before Add, so it is the index the new line is about to get. Registering
        // it lets a later line of the file replace this entry instead of appending a duplicate
        // that would be ignored on loading.
        at.emplace(ext, AList->Count());
        AList->Add(ext + "=" + type);
      }
    }
  }
}

}  // namespace

// Stores the flag and nothing more; the table stays empty until AfterConstruction or a lookup that
// misses fills it.
TIdMimeTable::TIdMimeTable(bool AutoFill) : FAutoFill(AutoFill) {}

void TIdMimeTable::AfterConstruction() {
  TObject::AfterConstruction();
  if (FAutoFill) BuildCache();
}

void TIdMimeTable::BuildCache() {
  // A handler takes over completely: the built-in types are not loaded, and it runs even when the
  // table is already filled. Since each lookup miss leads here, it is called again for every
  // unknown name, so it must cope with entries it added before: AddMimeType raises on them when
  // ARaiseOnError is true. A handler that itself looks up an unknown name in this table would
  // recurse without end.
  if (OnBuildCache) {
    OnBuildCache(this);
    return;
  }
  // A table with even one entry is left alone. A caller that adds a single type to an unfilled
  // table therefore gets no built-in types from a later miss, and a miss on a filled table costs
  // no reload.
  if (FExtensions.empty()) LoadDefaultTypes();
}

// Replaces the whole table, entries added by hand included, because LoadFromStrings clears it
// first. The list must start empty, as FillDefaultMimeTypes leaves a list with content untouched.
void TIdMimeTable::LoadDefaultTypes() {
  TStringList list;
  FillDefaultMimeTypes(&list, LoadTypesFromOS);
  LoadFromStrings(&list, '=');
}

// Empties the vectors and both maps together, since a position left in a map would point past the
// end of its vector. Without a handler, the next lookup finds nothing and loads the default types
// again, so a cleared table does not stay empty.
void TIdMimeTable::ClearTable() {
  FExtensions.clear();
  FMIMETypes.clear();
  FByExtension.clear();
  FByType.clear();
}

// Keys are stored in lower case, and the extension with its dot, so "HTM" is kept as ".htm". The
// first entry for an extension wins; a later one changes nothing, and ARaiseOnError decides
// whether an empty or duplicate argument raises or is silently skipped.
void TIdMimeTable::AddMimeType(const std::string& Ext, const std::string& MIMEType, bool ARaiseOnError) {
  std::string ext = LowerCase(Ext);
  std::string type = LowerCase(MIMEType);
  // Tested before the dot is added, because an empty text would otherwise turn into the extension
  // "." and be accepted.
  if (ext.empty()) {
    if (ARaiseOnError) throw EIdException(RSMIMEExtensionEmpty);
    return;
  }
  if (type.empty()) {
    if (ARaiseOnError) throw EIdException(RSMIMEMIMETypeEmpty);
    return;
  }
  if (ext[0] != '.') ext.insert(0, ".");
  // Leaving here also keeps the rejected type out of FByType. In the built-in list "video/mpeg"
  // first appears with .mp2 and .mp3, which already have audio types, so its default extension
  // becomes .mp4, the first one actually stored with it.
  if (FByExtension.count(ext)) {
    if (ARaiseOnError) throw EIdException(RSMIMEMIMEExtAlreadyExists);
    return;
  }
  // The size before the push is the index that the new pair will occupy. Both maps copy their keys
  // here, so the strings may be moved into the vectors only afterwards.
  FByExtension.emplace(ext, FExtensions.size());
  FByType.emplace(type, FExtensions.size());  // keeps the first extension of a type
  FExtensions.push_back(std::move(ext));
  FMIMETypes.push_back(std::move(type));
}

// The type for the extension of AFileName, or IdDefaultMimeType when the extension is unknown. A
// name without an extension ends there too, since AddMimeType never stores an empty key.
std::string TIdMimeTable::GetFileMIMEType(const std::string& AFileName) {
  std::string ext = LowerCase(ExtractFileExt(AFileName));
  auto it = FByExtension.find(ext);
  if (it == FByExtension.end()) {
    // The search is repeated because BuildCache may have cleared and refilled the map, which makes
    // the earlier iterator useless. There is one retry and no loop, so an unknown extension still
    // ends with the default.
    BuildCache();
    it = FByExtension.find(ext);
  }
  return it == FByExtension.end() ? std::string(IdDefaultMimeType) : FMIMETypes[it->second];
}

// The reverse lookup, with the same single retry; an unknown type gives an empty string. Where
// several extensions share a type, the one stored first is returned: with the built-in list alone,
// "image/jpeg" gives ".jpg" and not ".jpeg" or ".jpe".
std::string TIdMimeTable::GetDefaultFileExt(const std::string& MIMEType) {
  std::string type = LowerCase(MIMEType);
  auto it = FByType.find(type);
  if (it == FByType.end()) {
    BuildCache();
    it = FByType.find(type);
  }
  return it == FByType.end() ? std::string() : FExtensions[it->second];
}

// Replaces the table with the lines of AStrings. Their order is significant: it settles which of
// two lines for one extension counts and which extension becomes the default of a type.
void TIdMimeTable::LoadFromStrings(TStrings* AStrings, char MimeSeparator) {
  Assert(AStrings != nullptr, "vrnIdGlobalProtocols");
  ClearTable();
  for (int i = 0; i < AStrings->Count(); ++i) {
    const std::string& line = AStrings->Strings(i);
    // The split is at the first separator, so further ones stay in the type. Lines without a
    // separator are skipped. Nothing is trimmed, so blanks around the separator would become part
    // of the key and the type.
    size_t p = line.find(MimeSeparator);
    if (p == std::string::npos) continue;
    // Passing false lets duplicates and half-empty lines drop out quietly; the built-in list holds
    // repeated extensions and would otherwise raise on load.
    AddMimeType(LowerCase(line.substr(0, p)), line.substr(p + 1), false);
  }
}

// Replaces the content of AStrings with one line per entry, in storage order. Loading the result
// with the same separator restores the same positions and defaults, provided that the separator
// occurs in no extension: '+' would cut ".c++" short.
void TIdMimeTable::SaveToStrings(TStrings* AStrings, char MimeSeparator) const {
  Assert(AStrings != nullptr, "vrnIdGlobalProtocols");
  AStrings->BeginUpdate();
  AStrings->Clear();
  for (size_t i = 0; i < FExtensions.size(); ++i) AStrings->Add(FExtensions[i] + MimeSeparator + FMIMETypes[i]);
  AStrings->EndUpdate();
}

void FillDefaultMimeTypes(TStrings* AMIMEList, bool ALoadFromOS, const std::string& AFileName) {
  // A list that already has content is taken as the caller's own choice and is not mixed with the
  // defaults.
  if (!AMIMEList || AMIMEList->Count() > 0) return;
  AMIMEList->BeginUpdate();
  for (const char* line : cDefaultMimeTypes) AMIMEList->Add(line);
  // The system types come after the built-in ones because LoadSystemTypes overwrites lines that
  // are already present; in this order the system's type prevails for an extension both name.
  if (ALoadFromOS) LoadSystemTypes(AMIMEList, AFileName);
  AMIMEList->EndUpdate();
}

// Builds a complete table for one answer and frees it on return, also when the lookup throws. Code
// that resolves many names does better to keep a TIdMimeTable and call GetFileMIMEType on it.
std::string LookupFileMIMEType(const std::string& AFileName) {
  std::unique_ptr<TIdMimeTable> table(Make<TIdMimeTable>(true));
  return table->GetFileMIMEType(AFileName);
}

}  // namespace vrn
