// Administration of the store without SQL: the tovrin-service subcommands and the helpers that
// tests use to set up users, hosts and friendships. Each returns false with a reason.
#pragma once

#include "store.h"

#include <cstdint>
#include <string>
#include <vector>

namespace service
{

bool admin_user_add(Store *store, const std::string &name, const std::string &email,
                    const std::string &password, uint32_t *id, std::string *error);
bool admin_user_passwd(Store *store, const std::string &login, const std::string &password,
                       std::string *error);
// Turns two-factor sign-in on (a new secret and ten backup codes, returned once) or off.
bool admin_user_totp(Store *store, const std::string &login, bool enable, std::string *secret,
                     std::vector<std::string> *backup_codes, std::string *error);
bool admin_user_confirm(Store *store, const std::string &login, bool confirmed, std::string *error);
bool admin_user_team(Store *store, const std::string &login, const std::string &team, std::string *error);
// An empty peer id makes one; *peer_out gets it.
bool admin_host_add(Store *store, const std::string &owner_login, const std::string &peer_id,
                    const std::string &name, const std::string &mode, bool is_public, std::string *peer_out,
                    std::string *error);
bool admin_host_remove(Store *store, const std::string &peer_id, std::string *error);
bool admin_friend_add(Store *store, const std::string &a, const std::string &b, std::string *error);
bool admin_friend_remove(Store *store, const std::string &a, const std::string &b, std::string *error);

// "tovrin-service <user|host|friend|build|team> ..." on the database at db_path; the exit status.
int admin_main(const std::string &db_path, int argc, char **argv);

} // namespace service
