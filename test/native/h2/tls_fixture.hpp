/*
 * One builder fills in, signs and serialises an X.509 certificate held in memory, and the CA,
 * server and client makers differ only in the issuer, name and extensions they give it. A CA has
 * to be made first, because the other two take their issuer name from its certificate and sign
 * with its key. The steps that are checked throw `std::runtime_error` on failure, so a broken
 * fixture stops before a handshake is tried. The only state shared between calls is a serial
 * number counter.
 */
#pragma once
// Certificates made in the test with OpenSSL, for a TLS server on 127.0.0.1 and localhost and a
// client that presents its own: a CA, certificates it issues, and their PEM texts. EC P-256
// keys, which are made in microseconds; valid from an hour ago for a day.

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <atomic>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace vornek::testing {

// Overloads let one deleter serve each handle type here; an `OpenSslPtr` to a type without one
// does not compile when it is destroyed.
struct FreeOpenSsl {
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(BIO* bio) const { BIO_free(bio); }
};
template <class T>
using OpenSslPtr = std::unique_ptr<T, FreeOpenSsl>;

//! A certificate, its key, and both as PEM.
struct Credential {
  // The handles make a `Credential` move-only. The PEM texts are separate copies, so they stay
  // usable by themselves.
  OpenSslPtr<X509> certificate;
  OpenSslPtr<EVP_PKEY> key;
  std::string certificate_pem;
  std::string key_pem;
};

namespace tls_fixture {

inline void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("making a test certificate: ") + what);
}

// `write` gets a memory BIO and must return 1 on success, as the PEM writers do.
template <class Write>
std::string pem_of(Write write) {
  OpenSslPtr<BIO> out(BIO_new(BIO_s_mem()));
  check(out && write(out.get()) == 1, "PEM");
  char* data = nullptr;
  const long size = BIO_get_mem_data(out.get(), &data);
  // `data` points into the BIO's own buffer, so the text is copied before `out` frees it.
  return std::string(data, static_cast<std::size_t>(size));
}

// `value` is in OpenSSL's configuration syntax, where a leading "critical," sets the critical
// flag; it is also the error text when the extension is refused.
inline void add_extension(X509* certificate, X509V3_CTX* context, int nid, const char* value) {
  X509_EXTENSION* extension = X509V3_EXT_conf_nid(nullptr, context, nid, value);
  check(extension != nullptr && X509_add_ext(certificate, extension, -1) == 1, value);
  // `X509_add_ext` stores a duplicate, so this one is still ours to free.
  X509_EXTENSION_free(extension);
}

// A certificate for `common_name` signed by `issuer` (itself when null), with `extensions`
// as {nid, value} pairs.
inline Credential make_credential(const Credential* issuer, const std::string& common_name,
                                  std::initializer_list<std::pair<int, const char*>> extensions) {
  // Atomic and shared by all callers in the process, so two certificates from the same issuer
  // never carry the same serial, even when made on different threads.
  static std::atomic<long> serial{1};
  Credential made;
  made.key.reset(EVP_EC_gen("P-256"));
  made.certificate.reset(X509_new());
  X509* certificate = made.certificate.get();
  check(made.key && certificate, "key");
  X509_set_version(certificate, X509_VERSION_3);
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), serial++);
  X509_gmtime_adj(X509_getm_notBefore(certificate), -3600);
  X509_gmtime_adj(X509_getm_notAfter(certificate), 24 * 3600);
  // The key must be in place before the extensions: the "hash" subject key identifier is computed
  // from it.
  X509_set_pubkey(certificate, made.key.get());
  X509_NAME* subject = X509_get_subject_name(certificate);
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  // When self-signed, the issuer name is read back from this same certificate, which is why the
  // subject is filled in first.
  X509* signer = issuer ? issuer->certificate.get() : certificate;
  X509_set_issuer_name(certificate, X509_get_subject_name(signer));
  X509V3_CTX context;
  // `context` starts uninitialised; this clears its configuration database pointer, which
  // `X509V3_set_ctx` leaves alone.
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, signer, certificate, nullptr, nullptr, 0);
  for (const auto& [nid, value] : extensions) add_extension(certificate, &context, nid, value);
  EVP_PKEY* signing_key = issuer ? issuer->key.get() : made.key.get();
  // Signing comes last because the signature covers all the fields above. `X509_sign` returns the
  // signature's length, hence the test for more than zero rather than for 1.
  check(X509_sign(certificate, signing_key, EVP_sha256()) > 0, "signature");
  made.certificate_pem = pem_of([&](BIO* out) { return PEM_write_bio_X509(out, certificate); });
  made.key_pem = pem_of([&](BIO* out) {
    // No cipher and no passphrase: the key is written unencrypted.
    return PEM_write_bio_PrivateKey(out, made.key.get(), nullptr, nullptr, 0, nullptr, nullptr);
  });
  return made;
}

}  // namespace tls_fixture

// Self-signed, as no issuer is passed. Verifiers accept it as an issuer because of CA:TRUE and
// keyCertSign.
inline Credential make_ca(const std::string& common_name) {
  return tls_fixture::make_credential(nullptr, common_name,
                                      {{NID_basic_constraints, "critical,CA:TRUE"},
                                       {NID_key_usage, "critical,keyCertSign,cRLSign"},
                                       {NID_subject_key_identifier, "hash"}});
}

//! A server certificate for the names in `alt_names` ("IP:127.0.0.1,DNS:localhost").
inline Credential make_server_credential(const Credential& ca, const char* alt_names) {
  // The common name is fixed because clients match the host against the alternative names, where
  // an address needs the "IP:" form and a host name "DNS:".
  return tls_fixture::make_credential(&ca, "vornek test server",
                                      {{NID_basic_constraints, "CA:FALSE"},
                                       {NID_key_usage, "critical,digitalSignature"},
                                       {NID_ext_key_usage, "serverAuth"},
                                       {NID_subject_alt_name, alt_names}});
}

// The extended key usage is clientAuth alone, so a peer that checks purpose refuses this
// certificate for a server.
inline Credential make_client_credential(const Credential& ca, const std::string& common_name) {
  return tls_fixture::make_credential(&ca, common_name,
                                      {{NID_basic_constraints, "CA:FALSE"},
                                       {NID_key_usage, "critical,digitalSignature"},
                                       {NID_ext_key_usage, "clientAuth"}});
}

}  // namespace vornek::testing
