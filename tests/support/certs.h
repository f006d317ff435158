// Test certificates made with the openssl command: a private CA, a server certificate for
// "localhost", 127.0.0.1 and ::1 (RSA), and one for "other.test" (EC), both signed by the CA. They
// are made once per build tree (under a file lock, so parallel test processes share them) and
// remade after a day.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>

namespace tovrin_test
{

struct Certs {
	bool ok = false;
	std::string dir, ca, localhost_cert, localhost_key, other_cert, other_key;
};

// Makes the set in dir (when missing or stale) and names its files.
inline Certs make_certs(const std::string &dir)
{
	Certs c;
	c.dir = dir;
	c.ca = dir + "/ca.pem";
	c.localhost_cert = dir + "/localhost.pem";
	c.localhost_key = dir + "/localhost.key";
	c.other_cert = dir + "/other.pem";
	c.other_key = dir + "/other.key";
	mkdir(dir.c_str(), 0755);
	int lock = open((dir + "/.lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0644);
	if (lock < 0) return c;
	flock(lock, LOCK_EX);
	struct stat st {
	};
	bool fresh = stat((dir + "/done").c_str(), &st) == 0 && time(nullptr) - st.st_mtime < 24 * 3600;
	if (!fresh) {
		const std::string script =
		        "set -e; cd '" + dir +
		        "'; rm -f done\n"
		        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
		        "ca.key "
		        "-out ca.pem -days 7 -subj '/CN=Tovrin Test CA' -addext "
		        "basicConstraints=critical,CA:TRUE "
		        "-addext keyUsage=critical,keyCertSign,cRLSign 2>/dev/null\n"
		        "openssl req -newkey rsa:2048 -nodes -keyout localhost.key -out localhost.csr "
		        "-subj /CN=localhost 2>/dev/null\n"
		        "printf 'subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\\n' > localhost.ext\n"
		        "openssl x509 -req -in localhost.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
		        "-out localhost.pem -days 7 -extfile localhost.ext 2>/dev/null\n"
		        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout "
		        "other.key "
		        "-out other.csr -subj /CN=other.test 2>/dev/null\n"
		        "printf 'subjectAltName=DNS:other.test\\n' > other.ext\n"
		        "openssl x509 -req -in other.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
		        "-out other.pem -days 7 -extfile other.ext 2>/dev/null\n"
		        "touch done\n";
		std::ofstream(dir + "/make.sh") << script;
		fresh = std::system(("sh '" + dir + "/make.sh'").c_str()) == 0;
	}
	flock(lock, LOCK_UN);
	close(lock);
	c.ok = fresh;
	return c;
}

#ifdef TOVRIN_BINARY_DIR
// The build tree's shared set.
inline const Certs &certs()
{
	static const Certs c = make_certs(std::string(TOVRIN_BINARY_DIR) + "/test-certs");
	return c;
}
#endif

} // namespace tovrin_test
