// Certificate generation with OpenSSL: EC P-256 keys, a CA valid for ten years and a server
// certificate valid for 825 days.
#include "certs.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <memory>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vyr/files.h>

namespace service
{
namespace
{

struct KeyFree {
	void operator()(EVP_PKEY *key) const { EVP_PKEY_free(key); }
};
struct CertFree {
	void operator()(X509 *cert) const { X509_free(cert); }
};
using Key = std::unique_ptr<EVP_PKEY, KeyFree>;
using Cert = std::unique_ptr<X509, CertFree>;

// Validity periods in days: 3650 for the CA and 825 for the server certificate.
constexpr long kCaDays = 3650;
constexpr long kServerDays = 825;

// A P-256 EC key, or null when generation fails.
Key make_key()
{
	return Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

// The context carries both issuer and subject, so values such as "hash" for the subject key
// identifier can be computed. The nodb setting means values cannot refer to a configuration
// database. -1 appends the extension at the end.
bool add_extension(X509 *cert, X509 *issuer, int nid, const char *value)
{
	X509V3_CTX ctx;
	X509V3_set_ctx_nodb(&ctx);
	X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
	X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
	if (!ext) return false;
	bool ok = X509_add_ext(cert, ext, -1) == 1;
	X509_EXTENSION_free(ext);
	return ok;
}

Cert make_cert(EVP_PKEY *key, const char *common_name, long days, X509 *issuer, EVP_PKEY *issuer_key)
{
	Cert cert(X509_new());
	if (!cert) return nullptr;
	unsigned char serial[16];
	// 16 random bytes form the serial. Clearing the top bit keeps it a positive ASN.1 integer.
	RAND_bytes(serial, sizeof(serial));
	serial[0] &= 0x7F;
	BIGNUM *bn = BN_bin2bn(serial, sizeof(serial), nullptr);
	BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
	BN_free(bn);
	// Version numbers start at 0, so 2 means X.509 v3, which the extensions added later need.
	X509_set_version(cert.get(), 2);
	// notBefore is set an hour in the past, so a client whose clock runs slightly behind still
	// accepts a fresh certificate.
	X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
	// Days become seconds: 825 gives 825 * 86400 = 71,280,000.
	X509_gmtime_adj(X509_getm_notAfter(cert.get()), days * 24 * 3600);
	X509_set_pubkey(cert.get(), key);
	X509_NAME *name = X509_get_subject_name(cert.get());
	X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
	                           reinterpret_cast<const unsigned char *>("Tovrin service"), -1, -1, 0);
	X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
	                           reinterpret_cast<const unsigned char *>(common_name), -1, -1, 0);
	// Without an issuer the certificate names itself as issuer. The callers sign it afterwards
	// with X509_sign.
	X509 *signer = issuer ? issuer : cert.get();
	X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
	return cert;
}

// The file is created with its final mode (O_EXCL: never an existing file that someone else
// opened first); a secret is never readable by others, not even for a moment.
bool write_pem(const std::string &path, mode_t mode, X509 *cert, EVP_PKEY *key)
{
	std::string temp = path + ".tmp";
	// Removing a leftover temporary file first lets O_EXCL succeed on the next attempt.
	unlink(temp.c_str()); // left by a start that was interrupted
	// O_NOFOLLOW refuses a symbolic link at the temporary path.
	int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
	if (fd < 0) return false;
	FILE *file = fdopen(fd, "w");
	if (!file) {
		close(fd);
		return false;
	}
	// With cert given, the certificate is written; otherwise the private key is written
	// unencrypted.
	bool ok = cert ? PEM_write_X509(file, cert) == 1
	               : PEM_write_PrivateKey(file, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
	ok = fclose(file) == 0 && ok;
	// The rename happens only when writing and closing both succeeded. On failure the temporary
	// file stays until the next call unlinks it.
	return ok && rename(temp.c_str(), path.c_str()) == 0;
}

} // namespace

bool certs_ensure(const std::string &dir, CertPaths *paths, std::string *error)
{
	// paths is filled even when the function returns early.
	paths->ca = dir + "/ca.pem";
	paths->cert = dir + "/cert.pem";
	paths->key = dir + "/key.pem";
	// Existing files are reused without being parsed, and ca.pem is not required. certs_loadable
	// does the checking.
	if (VYR_FileExists(paths->cert.c_str()) && VYR_FileExists(paths->key.c_str())) return true;
	// The state folder is made owner-only. An existing folder is accepted as it is.
	if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
		*error = "cannot make the state folder " + dir;
		return false;
	}

	Key ca_key = make_key();
	Key server_key = make_key();
	if (!ca_key || !server_key) {
		*error = "generating keys failed";
		return false;
	}
	Cert ca = make_cert(ca_key.get(), "Tovrin service local CA", kCaDays, nullptr, nullptr);
	// pathlen:0 lets the CA sign end-entity certificates only, never another CA.
	bool ok = ca &&
	          add_extension(ca.get(), ca.get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
	          add_extension(ca.get(), ca.get(), NID_key_usage, "critical,keyCertSign,cRLSign") &&
	          add_extension(ca.get(), ca.get(), NID_subject_key_identifier, "hash") &&
	          X509_sign(ca.get(), ca_key.get(), EVP_sha256()) > 0;

	std::string names = "DNS:localhost,IP:127.0.0.1,IP:0:0:0:0:0:0:0:1";
	// The host name is appended as an extra DNS name only when it has no ',', ':', '=' or space,
	// which would break the name list, and when it is not "localhost", which is already listed.
	const char *host = VYR_Hostname();
	if (host && *host && std::string(host).find_first_of(",:= ") == std::string::npos &&
	    std::string(host) != "localhost")
		names += std::string(",DNS:") + host;
	Cert server =
	        ok ? make_cert(server_key.get(), "localhost", kServerDays, ca.get(), ca_key.get()) : nullptr;
	ok = ok && server &&
	     add_extension(server.get(), ca.get(), NID_basic_constraints, "critical,CA:FALSE") &&
	     add_extension(server.get(), ca.get(), NID_key_usage,
	                   "critical,digitalSignature,keyEncipherment") &&
	     add_extension(server.get(), ca.get(), NID_ext_key_usage, "serverAuth") &&
	     add_extension(server.get(), ca.get(), NID_subject_alt_name, names.c_str()) &&
	     X509_sign(server.get(), ca_key.get(), EVP_sha256()) > 0;
	if (!ok) {
		*error = "making the certificates failed";
		return false;
	}
	// The CA key stays with the CA so that the operator can sign more names later.
	ok = write_pem(dir + "/ca-key.pem", 0600, nullptr, ca_key.get()) &&
	     write_pem(paths->ca, 0644, ca.get(), nullptr) &&
	     write_pem(paths->key, 0600, nullptr, server_key.get()) &&
	     write_pem(paths->cert, 0644, server.get(), nullptr);
	if (!ok) *error = "writing the certificates to the state folder failed";
	return ok;
}

bool certs_loadable(const std::string &cert, const std::string &key, std::string *error)
{
	// A throwaway server context loads the chain and the key, and SSL_CTX_check_private_key
	// confirms they match. The context is freed in every case.
	SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
	bool ok = ctx && SSL_CTX_use_certificate_chain_file(ctx, cert.c_str()) == 1 &&
	          SSL_CTX_use_PrivateKey_file(ctx, key.c_str(), SSL_FILETYPE_PEM) == 1 &&
	          SSL_CTX_check_private_key(ctx) == 1;
	SSL_CTX_free(ctx);
	if (!ok) *error = "cannot load " + cert + " with its key " + key;
	return ok;
}

} // namespace service
