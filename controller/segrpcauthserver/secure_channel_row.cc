/*
 * Fetches a service engine's mapping row inside a short transaction, then hands its JSON column to
 * the decoder, which yields the PEM key. Database failures come back as error statuses, while an
 * undecodable record gives an empty string.
 */
#include "controller/segrpcauthserver/secure_channel_row.h"

#include "infra/db.h"
#include "secure_channel.pb.h"
#include "utils/json.h"

namespace kuv::controller::segrpcauthserver {

std::string PublicKeyPemOfRecord(std::string_view stored) {
  SecureChannelMapping record;
  if (!utils::UnmarshalJson(stored, &record).ok()) return "";
  return record.pub_key_pem();
}

absl::StatusOr<std::string> ReadSePublicKeyPem(infra::Db& db, std::string_view se_uuid) {
  auto txn = db.Begin();
  if (!txn.ok()) return txn.status();
  const std::string sql = "SELECT \"config\" FROM " +
                          infra::DbTransaction::QuoteName(infra::TableNameFromStr("SecureChannelMapping")) +
                          " WHERE \"uuid\" = $1 ORDER BY \"id\" LIMIT 1";
  auto rows = txn->Query(sql, {std::string(se_uuid)});
  if (!rows.ok()) return rows.status();
  // The transaction only read, so rolling back discards nothing.
  txn->Rollback();
  if (rows->empty()) return absl::NotFoundError(infra::kDbNotFound);
  const auto& config = rows->front().at("config");
  // A NULL column gives "" just like a bad record, not an error.
  return config ? PublicKeyPemOfRecord(*config) : std::string();
}

}  // namespace kuv::controller::segrpcauthserver
