/*
 * Checks the engine's option groups: the values they start with and how Assign moves settings
 * between them. After the defaults, the usual pattern is to fill a source, assign it to a second
 * object and read that one back, nested groups included. Assign takes an object of the same or a
 * related class and raises EConvertError for an unrelated one. Nested objects stay with the group
 * that holds them, so a copy carries over their contents and not their pointers.
 */
#include <gtest/gtest.h>

#include "common/expect_raises.h"

#include "engine/options.h"

using namespace vrn;

TEST(Options, DefaultsOfTheGroups) {
  EXPECT_EQ(TvrnTCPWatchDog_Options().Interval, 60);
  EXPECT_EQ(TvrnWSWatchDogMonitorServer_Options().TimeOut, 10);
  TvrnWSConnectionsFree_Options free;
  EXPECT_TRUE(free.Enabled);
  EXPECT_EQ(free.Interval, 60);
  EXPECT_EQ(TvrnWSAuthentication_Token().AuthName, "Bearer");
  EXPECT_TRUE(TvrnWSLogFile().UnMaskFrames);
  TvrnSocketTLS_Options tls;
  EXPECT_EQ(tls.IOHandler, iohOpenSSL);
  EXPECT_EQ(tls.OpenSSL_Options()->APIVersion, oslAPI_1_0);
  EXPECT_EQ(TvrnSocketSChannel_Options().CertStoreName, scsnMY);
  TvrnWSQueueOptions queues;
  EXPECT_EQ(queues.Text()->Level, qmNone);
}

TEST(Options, AssignFromAnUnrelatedClassRaisesTheConversionError) {
  TvrnWSDrafts drafts;
  TvrnWSQueue queue;
  // The message names the source class first and the destination second, so mixing up the two
  // sides would fail here.
  EXPECT_RAISES(drafts.Assign(&queue), EConvertError, "Cannot assign a TvrnWSQueue to a TvrnWSDrafts");
  // The switch groups look alike but are different classes.
  TvrnWSAuthentication_URL url;
  TvrnWSAuthentication_Basic basic;
  basic.Enabled = true;
  EXPECT_THROW(url.Assign(&basic), EConvertError);
  // A derived class counts as the same class.
  TvrnTCPKeepAlive tcp;
  tcp.Enabled = true;
  tcp.Interval = 5;
  TvrnSocketKeepAlive socket;
  socket.Assign(&tcp);
  EXPECT_TRUE(socket.Enabled);
  EXPECT_EQ(socket.Interval, 5);
}

// A client handed TLS options that ask for verification must verify: every setting follows.
TEST(Options, TLSOptionsAssignCopiesEverySetting) {
  // IOHandler and APIVersion get values other than their defaults (iohOpenSSL and oslAPI_1_0), so
  // a setting that Assign skipped would show up in dst.
  TvrnSocketTLS_Options src, dst;
  src.CertFile = "client.pem";
  src.VerifyCertificate = true;
  src.VerifyDepth = 4;
  src.Version = tls1_3;
  src.IOHandler = iohSChannel;
  src.ALPNProtocols()->Add("h2");
  src.OpenSSL_Options()->APIVersion = oslAPI_1_1;
  src.SChannel_Options()->CertHash = "AB";
  dst.Assign(&src);
  EXPECT_EQ(dst.CertFile, "client.pem");
  EXPECT_TRUE(dst.VerifyCertificate);
  EXPECT_EQ(dst.VerifyDepth, 4);
  EXPECT_EQ(dst.Version, tls1_3);
  EXPECT_EQ(dst.IOHandler, iohSChannel);
  // Text() ends each entry with a line break, so the single entry "h2" reads back as "h2\r\n".
  EXPECT_EQ(dst.ALPNProtocols()->Text(), "h2\r\n");
  EXPECT_EQ(dst.OpenSSL_Options()->APIVersion, oslAPI_1_1);
  EXPECT_EQ(dst.SChannel_Options()->CertHash, "AB");
  // Compares pointers: the entries are copied while each object keeps a list of its own, so a
  // later change to one does not reach the other.
  EXPECT_NE(dst.ALPNProtocols(), src.ALPNProtocols());
}

TEST(Options, NestedGroupsAreCopiedIntoTheOwnedObjects) {
  TvrnWSSpecifications spec, specCopy;
  spec.RFC6455 = true;
  spec.RFC8441 = true;
  spec.Drafts()->Hixie76 = true;
  specCopy.Assign(&spec);
  EXPECT_TRUE(specCopy.RFC6455);
  EXPECT_TRUE(specCopy.RFC8441);
  EXPECT_TRUE(specCopy.Drafts()->Hixie76);

  TvrnWSWatchDogServer_Options dog, dogCopy;
  dog.Enabled = true;
  dog.Interval = 7;
  dog.Attempts = 3;
  dog.Monitor()->Enabled = true;
  dog.Monitor()->TimeOut = 2;
  dogCopy.Assign(&dog);
  EXPECT_TRUE(dogCopy.Enabled);
  EXPECT_EQ(dogCopy.Interval, 7);
  EXPECT_EQ(dogCopy.Attempts, 3);
  EXPECT_TRUE(dogCopy.Monitor()->Enabled);
  EXPECT_EQ(dogCopy.Monitor()->TimeOut, 2);

  // The setter copies; the group keeps its own monitor object.
  TvrnWSWatchDogMonitorServer_Options monitor;
  monitor.TimeOut = 30;
  // The pointer is taken before the setter runs, so a setter that swapped in another object would
  // be caught below.
  TvrnWSWatchDogMonitorServer_Options* own = dogCopy.Monitor();
  dogCopy.SetMonitor(&monitor);
  EXPECT_EQ(dogCopy.Monitor(), own);
  EXPECT_EQ(own->TimeOut, 30);
  // Enabled was true after the copy from dog. The new monitor leaves it at false, and the setter
  // brings that over as well.
  EXPECT_FALSE(own->Enabled);

  TvrnWSOptimization_Options opt, optCopy;
  opt.Connections()->CacheSize = 100;
  opt.Channels()->Enabled = true;
  opt.ConnectionsFree()->Interval = 5;
  optCopy.Assign(&opt);
  EXPECT_EQ(optCopy.Connections()->CacheSize, 100);
  EXPECT_TRUE(optCopy.Channels()->Enabled);
  EXPECT_EQ(optCopy.ConnectionsFree()->Interval, 5);

  TvrnWSQueueOptions queues, queuesCopy;
  queues.Text()->Level = qmLevel1;
  queues.Ping()->Level = qmLevel2;
  queuesCopy.Assign(&queues);
  EXPECT_EQ(queuesCopy.Text()->Level, qmLevel1);
  EXPECT_EQ(queuesCopy.Ping()->Level, qmLevel2);
  // Binary was never set on the source, so it stays at qmNone and shows that the levels are not
  // mixed up between message kinds.
  EXPECT_EQ(queuesCopy.Binary()->Level, qmNone);
}

TEST(Options, ServerTLSOptionsTakeOnlyTheCommonSettingsFromPlainTLSOptions) {
  TvrnOpenSSLServer_Options ssl, sslCopy;
  ssl.APIVersion = oslAPI_1_1;
  ssl.LibPath = oslpDefaultFolder;
  ssl.ECDHE = true;
  sslCopy.Assign(&ssl);
  EXPECT_EQ(sslCopy.APIVersion, oslAPI_1_1);
  EXPECT_EQ(sslCopy.LibPath, oslpDefaultFolder);
  EXPECT_TRUE(sslCopy.ECDHE);

  TvrnWSTLS_Options plain;
  plain.CertFile = "server.pem";
  plain.KeyFile = "server.key";
  TvrnWSSSL_Options server;
  // Port and ECDHE are set before the assignment because plain options do not supply them; Assign
  // has to leave both as they are while it takes the certificate and key files.
  server.Port = 443;
  server.OpenSSL_Options()->ECDHE = true;
  server.Assign(&plain);
  EXPECT_EQ(server.CertFile, "server.pem");
  EXPECT_EQ(server.KeyFile, "server.key");
  EXPECT_EQ(server.Port, 443);
  EXPECT_TRUE(server.OpenSSL_Options()->ECDHE);

  TvrnWSSSL_Options other;
  // With the server class on both sides, the port and the nested OpenSSL settings are copied too.
  other.Assign(&server);
  EXPECT_EQ(other.Port, 443);
  EXPECT_TRUE(other.OpenSSL_Options()->ECDHE);
  EXPECT_EQ(other.CertFile, "server.pem");
}

TEST(Options, LogFileKeepsUnMaskFramesWhenGivenATCPLogFile) {
  TvrnTCPLogFile tcp;
  tcp.Enabled = true;
  tcp.FileName = "traffic.log";
  TvrnWSLogFile ws;
  // The default is true, so false is the value that reveals an Assign which resets the field when
  // the source has none to give.
  ws.UnMaskFrames = false;
  ws.Assign(&tcp);
  EXPECT_TRUE(ws.Enabled);
  EXPECT_EQ(ws.FileName, "traffic.log");
  EXPECT_FALSE(ws.UnMaskFrames);
  // ws2 starts with UnMaskFrames true and ends with false, since a source of its own class does
  // supply the field.
  TvrnWSLogFile ws2;
  ws2.Assign(&ws);
  EXPECT_FALSE(ws2.UnMaskFrames);
  EXPECT_EQ(ws2.FileName, "traffic.log");
}
