/*
 * Copies option groups from one object to another and builds the groups nested inside others. Most
 * Assign methods give AssignFrom a lambda that copies the fields when the source has the right
 * class, and turn to the base Assign when it returns false. A group that adds fields to a copyable
 * base runs the base Assign as well as its own copy, so a source of the base class fills just the
 * shared part. Nested groups are copied by their own Assign into the object already held, so
 * pointers handed out by the getters stay valid.
 */
#include "engine/options.h"

namespace vrn {

namespace {

// Runs Copy with Source seen as a T when it is one (or derives from one); false otherwise.
template <class T, class F>
bool AssignFrom(const TPersistent* Source, F Copy) {
  // A null Source makes the cast give null as well, so it takes the same path as an object of a
  // foreign class.
  if (auto* src = dynamic_cast<const T*>(Source)) {
    Copy(*src);
    return true;
  }
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Socket and TCP option groups
// ---------------------------------------------------------------------------------------------

void TvrnSocketKeepAlive::Assign(const TPersistent* Source) {
  // The cast asks for the class that declares the fields, not for the target's own class. A
  // TvrnTCPKeepAlive, which inherits this method, can therefore be filled from a plain
  // TvrnSocketKeepAlive and the other way round.
  if (!AssignFrom<TvrnSocketKeepAlive>(Source, [this](const TvrnSocketKeepAlive& s) {
        Enabled = s.Enabled;
        Interval = s.Interval;
        Time = s.Time;
      }))
    TPersistent::Assign(Source);
}

void TvrnSocketLogFile::Assign(const TPersistent* Source) {
  if (!AssignFrom<TvrnSocketLogFile>(Source, [this](const TvrnSocketLogFile& s) {
        Enabled = s.Enabled;
        FileName = s.FileName;
      }))
    TPersistent::Assign(Source);
}

void TvrnSocketThrottle::Assign(const TPersistent* Source) {
  // Sibling classes pass this test too: a TvrnWSThrottle takes its values from a TvrnTCPThrottle,
  // because both derive from TvrnSocketThrottle.
  if (!AssignFrom<TvrnSocketThrottle>(Source, [this](const TvrnSocketThrottle& s) {
        BitsPerSec = s.BitsPerSec;
        Enabled = s.Enabled;
      }))
    TPersistent::Assign(Source);
}

void TvrnSocketOpenSSL_Options::Assign(const TPersistent* Source) {
  if (!AssignFrom<TvrnSocketOpenSSL_Options>(Source, [this](const TvrnSocketOpenSSL_Options& s) {
        APIVersion = s.APIVersion;
        LibPath = s.LibPath;
      }))
    TPersistent::Assign(Source);
}

void TvrnSocketSChannel_Options::Assign(const TPersistent* Source) {
  if (!AssignFrom<TvrnSocketSChannel_Options>(Source, [this](const TvrnSocketSChannel_Options& s) {
        CertHash = s.CertHash;
        CertStoreName = s.CertStoreName;
        CertStorePath = s.CertStorePath;
      }))
    TPersistent::Assign(Source);
}

void TvrnSocketTLS_Options_Base::Assign(const TPersistent* Source) {
  // Client and server TLS groups both reach this copy through their base call, so a new common TLS
  // setting has to be added here to be carried over by either.
  if (!AssignFrom<TvrnSocketTLS_Options_Base>(Source, [this](const TvrnSocketTLS_Options_Base& s) {
        CertFile = s.CertFile;
        KeyFile = s.KeyFile;
        Password = s.Password;
        RootCertFile = s.RootCertFile;
        VerifyCertificate = s.VerifyCertificate;
        VerifyDepth = s.VerifyDepth;
        Version = s.Version;
      }))
    TPersistent::Assign(Source);
}

// The nested objects exist from construction on, which is why Assign and the setters use them
// without a null test.
TvrnSocketTLS_Options::TvrnSocketTLS_Options()
    : FALPNProtocols(MakeOwned<TStringList>()),
      FOpenSSL_Options(MakeOwned<TvrnOpenSSLClient_Options>()),
      FSChannel_Options(MakeOwned<TvrnSChannelClient_Options>()) {}

void TvrnSocketTLS_Options::Assign(const TPersistent* Source) {
  // Goes first because it raises for a source that is not a TLS group, which leaves the fields
  // below untouched.
  TvrnSocketTLS_Options_Base::Assign(Source);
  // The result is ignored on purpose: false means the source has the common settings only. From a
  // TvrnWSSSL_Options, for example, the seven base fields are copied while IOHandler, the ALPN
  // list and both provider groups keep their values.
  AssignFrom<TvrnSocketTLS_Options>(Source, [this](const TvrnSocketTLS_Options& s) {
    IOHandler = s.IOHandler;
    FALPNProtocols->Assign(s.FALPNProtocols.get());
    FOpenSSL_Options->Assign(s.FOpenSSL_Options.get());
    FSChannel_Options->Assign(s.FSChannel_Options.get());
  });
}

void TvrnSocketProxy_Options::Assign(const TPersistent* Source) {
  if (!AssignFrom<TvrnSocketProxy_Options>(Source, [this](const TvrnSocketProxy_Options& s) {
        Enabled = s.Enabled;
        Host = s.Host;
        Password = s.Password;
        Port = s.Port;
        ProxyType = s.ProxyType;
        Username = s.Username;
      }))
    TPersistent::Assign(Source);
}

void TvrnTCPWatchDog_Options::Assign(const TPersistent* Source) {
  // The watchdog groups of client and server inherit or call this copy, so these three settings
  // can pass between them.
  if (!AssignFrom<TvrnTCPWatchDog_Options>(Source, [this](const TvrnTCPWatchDog_Options& s) {
        Attempts = s.Attempts;
        Enabled = s.Enabled;
        Interval = s.Interval;
      }))
    TPersistent::Assign(Source);
}

// ---------------------------------------------------------------------------------------------
// WebSocket component option groups
// ---------------------------------------------------------------------------------------------

void TvrnWSHeartBeat_Options::Assign(const TPersistent* Source) {
  if (!AssignFrom<TvrnWSHeartBeat_Options>(Source, [this](const TvrnWSHeartBeat_Options& s) {
        Enabled = s.Enabled;
        Interval = s.Interval;
        Timeout = s.Timeout;
      }))
    TPersistent::Assign(Source);
}

void TvrnWSQueue::Assign(const TPersistent* Source) {
  if (!AssignFrom<TvrnWSQueue>(Source, [this](const TvrnWSQueue& s) { Level = s.Level; }))
    TPersistent::Assign(Source);
}

void TvrnWSQueueOptions::Assign(const TPersistent* Source) {
  if (!AssignFrom<TvrnWSQueueOptions>(Source, [this](const TvrnWSQueueOptions& s) {
        // These groups are members rather than owned pointers, hence the addresses. Each nested
        // Assign meets its own class, so the cast succeeds and Level is copied.
        FBinary.Assign(&s.FBinary);
        FPing.Assign(&s.FPing);
        FText.Assign(&s.FText);
      }))
    TPersistent::Assign(Source);
}

void TvrnWSDrafts::Assign(const TPersistent* Source) {
  if (!AssignFrom<TvrnWSDrafts>(Source, [this](const TvrnWSDrafts& s) { Hixie76 = s.Hixie76; }))
    TPersistent::Assign(Source);
}

TvrnWSSpecifications::TvrnWSSpecifications() : FDrafts(MakeOwned<TvrnWSDrafts>()) {}

void TvrnWSSpecifications::Assign(const TPersistent* Source) {
  if (!AssignFrom<TvrnWSSpecifications>(Source, [this](const TvrnWSSpecifications& s) {
        RFC6455 = s.RFC6455;
        RFC8441 = s.RFC8441;
        // Copies values into this object's own FDrafts, so a later change to the source's drafts
        // does not show here.
        FDrafts->Assign(s.FDrafts.get());
      }))
    TPersistent::Assign(Source);
}

void TvrnWSLogFile::Assign(const TPersistent* Source) {
  // From a plain TvrnTCPLogFile this copies nothing and UnMaskFrames keeps its value, while the
  // base call still takes Enabled and FileName. A source that is no log file group changes nothing
  // here and raises in the base call.
  AssignFrom<TvrnWSLogFile>(Source, [this](const TvrnWSLogFile& s) { UnMaskFrames = s.UnMaskFrames; });
  TvrnTCPLogFile::Assign(Source);
}

void TvrnWSConnections_Options::Assign(const TPersistent* Source) {
  if (!AssignFrom<TvrnWSConnections_Options>(Source, [this](const TvrnWSConnections_Options& s) {
        Enabled = s.Enabled;
        CacheSize = s.CacheSize;
        GroupLevel = s.GroupLevel;
      }))
    TPersistent::Assign(Source);
}

void TvrnWSConnectionsFree_Options::Assign(const TPersistent* Source) {
  if (!AssignFrom<TvrnWSConnectionsFree_Options>(Source, [this](const TvrnWSConnectionsFree_Options& s) {
        Enabled = s.Enabled;
        Interval = s.Interval;
      }))
    TPersistent::Assign(Source);
}

TvrnWSOptimization_Options::TvrnWSOptimization_Options()
    : FConnections(MakeOwned<TvrnWSConnections_Options>()),
      FChannels(MakeOwned<TvrnWSChannels_Options>()),
      FConnectionsFree(MakeOwned<TvrnWSConnectionsFree_Options>()) {}

void TvrnWSOptimization_Options::Assign(const TPersistent* Source) {
  if (!AssignFrom<TvrnWSOptimization_Options>(Source, [this](const TvrnWSOptimization_Options& s) {
        FConnections->Assign(s.FConnections.get());
        // Goes through the Assign of the TvrnWSSwitch_Options template, which copies Enabled.
        FChannels->Assign(s.FChannels.get());
        FConnectionsFree->Assign(s.FConnectionsFree.get());
      }))
    TPersistent::Assign(Source);
}

void TvrnWSWatchDogMonitorServer_Options::Assign(const TPersistent* Source) {
  if (!AssignFrom<TvrnWSWatchDogMonitorServer_Options>(
          Source, [this](const TvrnWSWatchDogMonitorServer_Options& s) {
            Enabled = s.Enabled;
            TimeOut = s.TimeOut;
          }))
    TPersistent::Assign(Source);
}

TvrnWSWatchDogServer_Options::TvrnWSWatchDogServer_Options()
    : FMonitor(MakeOwned<TvrnWSWatchDogMonitorServer_Options>()) {}

void TvrnWSWatchDogServer_Options::Assign(const TPersistent* Source) {
  // From a TvrnWSWatchDogClient_Options with Interval 10 this sets Interval to 10 along with
  // Attempts and Enabled; the cast below then fails and FMonitor stays as it was.
  TvrnWSWatchDog_Options::Assign(Source);
  AssignFrom<TvrnWSWatchDogServer_Options>(
      Source, [this](const TvrnWSWatchDogServer_Options& s) { FMonitor->Assign(s.FMonitor.get()); });
}

void TvrnWSAuthentication_Token::Assign(const TPersistent* Source) {
  if (!AssignFrom<TvrnWSAuthentication_Token>(Source, [this](const TvrnWSAuthentication_Token& s) {
        Enabled = s.Enabled;
        AuthName = s.AuthName;
        // The secret is copied with the rest, so the target must be kept out of logs just as the
        // source is.
        AuthToken = s.AuthToken;
      }))
    TPersistent::Assign(Source);
}

void TvrnOpenSSLServer_Options::Assign(const TPersistent* Source) {
  // Takes APIVersion and LibPath from any OpenSSL group; ECDHE changes only when the source is a
  // server group too.
  TvrnTCPOpenSSL_Options::Assign(Source);
  AssignFrom<TvrnOpenSSLServer_Options>(Source, [this](const TvrnOpenSSLServer_Options& s) { ECDHE = s.ECDHE; });
}

TvrnWSSSL_Options::TvrnWSSSL_Options() : FOpenSSL_Options(MakeOwned<TvrnOpenSSLServer_Options>()) {}

void TvrnWSSSL_Options::Assign(const TPersistent* Source) {
  TvrnTCPTLS_Options_Base::Assign(Source);
  AssignFrom<TvrnWSSSL_Options>(Source, [this](const TvrnWSSSL_Options& s) {
    Port = s.Port;
    // Reached only for another TvrnWSSSL_Options. A client's TLS group has OpenSSL options as
    // well, but they are not taken over from there.
    FOpenSSL_Options->Assign(s.FOpenSSL_Options.get());
  });
}

}  // namespace vrn
