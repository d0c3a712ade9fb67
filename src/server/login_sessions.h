// The one-time login sessions of the WebSocket servers: a client that sent its user and
// password in a session request gets an id, which admits exactly one upgrade.
//
// Sessions are bearer credentials: their ids come from the kernel's random source, each serves
// once, and one that is not used within its time-out, or that the cap pushes out, is
// forgotten, so logins that are never followed by a connection cannot pile up. Safe from any
// thread.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

#include "rtl/types.h"

namespace vrn {

class TvrnWSLoginSessions {
 public:
  // The time-out (ms; 0 or less: until used) and the cap (0 or less: none) are read at each call.
  TvrnWSLoginSessions(const Integer& aTimeOut, const Integer& aMaxSessions)
      : FTimeOut(aTimeOut), FMaxSessions(aMaxSessions) {}
  TvrnWSLoginSessions(const TvrnWSLoginSessions&) = delete;
  TvrnWSLoginSessions& operator=(const TvrnWSLoginSessions&) = delete;

  // Records a session; an id listed already keeps its entry. Past the cap the oldest goes.
  void Add(const std::string& aID, const std::string& aUser, const std::string& aPassword);
  // Takes the session aID when it is known and has not expired: true with its user and
  // password, and the id is spent.
  bool Take(const std::string& aID, std::string& aUser, std::string& aPassword);
  // Sessions issued and not yet used (expired ones are not counted).
  Integer Count();

 private:
  void Purge(uint64_t aNow);

  struct TSession {
    std::string User;
    std::string Password;
    uint64_t Issued = 0;
  };
  const Integer& FTimeOut;
  const Integer& FMaxSessions;
  std::mutex FLock;
  std::map<std::string, TSession> FSessions;
  // Ids in the order they were issued (an id already used may still be listed).
  std::deque<std::string> FOrder;
};

}  // namespace vrn
