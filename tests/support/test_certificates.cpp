/*
 * Runs openssl three times in the object's own directory: a self-signed authority, a server key
 * with its signing request, then the signature. The last step reads what the first two wrote, so
 * the order is fixed.
 */
#include "support/test_certificates.hpp"

#include <gtest/gtest.h>

namespace castellavor::testing {
namespace {

// A failed run is recorded with openssl's own message, but does not stop the steps after it.
void openssl(const std::vector<std::string>& args) {
    const ProcessOutcome outcome = run_checked("openssl", args);
    EXPECT_TRUE(outcome.succeeded()) << outcome.stderr_bytes;
}

}  // namespace

TestCertificates::TestCertificates(const std::string& common_name, const std::string& subject_alt_names) {
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             dir_.file("ca.key"), "-out", ca_file(), "-days", "2", "-subj", "/CN=Castellavor Test CA"});
    openssl({"req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             key_file(), "-out", dir_.file("server.csr"), "-subj", "/CN=" + common_name});
    // The names go in at signing time, through -extfile, because the request carries only the
    // common name.
    write_text_file(dir_.file("ext.cnf"), "subjectAltName=" + subject_alt_names + "\n");
    openssl({"x509", "-req", "-in", dir_.file("server.csr"), "-CA", ca_file(), "-CAkey", dir_.file("ca.key"),
             "-CAcreateserial", "-out", cert_file(), "-days", "2", "-extfile", dir_.file("ext.cnf")});
}

}  // namespace castellavor::testing
