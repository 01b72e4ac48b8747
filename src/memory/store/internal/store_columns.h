// The column lists every store reads its records with, in the readers' order. The SQLite and
// PostgreSQL stores share them, so a record is read from the same columns in both.
#pragma once

#define ZUVO_MESSAGE_COLUMNS "id, session_id, role, content, source, chat_id, user_id, created_at, metadata"
#define ZUVO_EPISODE_COLUMNS                                                                       \
  "id, session_id, summary, key_topics, emotion, importance, msg_count, start_time, end_time, "   \
  "created_at, COALESCE(facts, ''), COALESCE(decisions, ''), COALESCE(entities, ''), "             \
  "COALESCE(category, '')"
#define ZUVO_TRIPLE_COLUMNS "id, subject, predicate, object, confidence, source, created_at, updated_at"
#define ZUVO_PROCEDURE_COLUMNS                                                                     \
  "id, action, context_pattern, success_count, fail_count, success_rate, avg_duration_ms, last_used, " \
  "created_at, metadata"
