// A loopback LDAP directory for tests: slapd in the foreground on 127.0.0.1, with its own
// configuration and database in a temporary folder, under the suffix "dc=prova,dc=it" with the
// people below "ou=people,dc=prova,dc=it" (inetOrgPerson, certificates in
// userCertificate;binary).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/TempDir.h"

namespace lumadex::testsupport {

struct LdapPerson {
    std::string cn;
    std::string sn;
    std::string givenName;
    std::string mail;
    std::vector<std::string> certificates;  // DER
};

class LdapPeer {
public:
    static constexpr const char* SUFFIX = "dc=prova,dc=it";
    static constexpr const char* PEOPLE = "ou=people,dc=prova,dc=it";

    // Starts slapd and creates the suffix and the people's branch; throws std::runtime_error
    // (with slapd's output) when it cannot be started or does not answer in time. slapd also
    // ends when the thread that made the peer ends, so make it on the test's main thread.
    explicit LdapPeer(std::chrono::milliseconds startTimeout = std::chrono::seconds(15));
    // Stops slapd by its process id and waits for it.
    ~LdapPeer();
    LdapPeer(const LdapPeer&) = delete;
    LdapPeer& operator=(const LdapPeer&) = delete;

    int Port() const { return port_; }
    // "ldap://127.0.0.1:PORT".
    std::string Uri() const;
    // "127.0.0.1:PORT", as a server setting names it.
    std::string Server() const;

    // Adds a person below PEOPLE (its DN: cn=<cn>,PEOPLE); throws std::runtime_error when the
    // directory refuses it.
    void Add(const LdapPerson& person);

    // Ends slapd: the directory is down from then on.
    void Stop();

private:
    void Start(std::chrono::milliseconds timeout);
    std::string Log() const;

    TempDir dir_;
    pid_t pid_ = -1;
    int port_ = 0;
};

}  // namespace lumadex::testsupport
