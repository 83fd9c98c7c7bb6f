#pragma once

#include "support/test_support.hpp"

#include <string>

namespace castellavor::testing {

// A throw-away certificate authority and one server certificate it signed, made with openssl,
// for HTTPS peers on loopback. Clients trust it through CURL_CA_BUNDLE or --cacert.
class TestCertificates {
public:
    // `subject_alt_names` in openssl's form, for example "DNS:site.test,IP:127.0.0.1".
    TestCertificates(const std::string& common_name, const std::string& subject_alt_names);

    std::string ca_file() const { return dir_.file("ca.pem"); }
    std::string cert_file() const { return dir_.file("server.pem"); }
    std::string key_file() const { return dir_.file("server.key"); }

private:
    TempDir dir_;
};

}  // namespace castellavor::testing
