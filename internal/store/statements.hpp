// The SQL of the stores, exactly as sent to the server (each prepared once per pooled
// connection). Values are always bound as parameters, never written into these texts.
#pragma once

namespace store::sql {

inline constexpr const char* kCreatePost =
    "\n\t\tINSERT INTO posts (content, title, user_id, tags)\n\t\tVALUES ($1, $2, $3, $4)"
    "\n\t\tRETURNING id, created_at, updated_at\n\t";

inline constexpr const char* kGetPostById =
    "\n\t\tSELECT id, content, title, user_id, tags, created_at, updated_at, version"
    "\n\t\tFROM posts\n\t\tWHERE id = $1";

// Returns the new updated_at too, so that the answer to an update shows the row as written.
inline constexpr const char* kUpdatePost =
    "\n\t\tUPDATE posts\n\t\tSET title = $1, content = $2, version = version + 1, updated_at = "
    "NOW()"
    "\n\t\tWHERE id = $3 AND version = $4\n\t\tRETURNING version, updated_at;\n\t";

inline constexpr const char* kDeletePost = "\n    DELETE FROM posts WHERE id = $1;\n";

inline constexpr const char* kCommentsByPost =
    "\n    SELECT \n        c.id, c.post_id, c.user_id, c.content, c.created_at, \n"
    "        u.id, u.username\n    FROM \n        comments c\n    JOIN \n"
    "        users u ON u.id = c.user_id\n    WHERE \n        c.post_id = $1 \n"
    "    ORDER BY \n        c.created_at DESC\n    ";

inline constexpr const char* kCreateUser =
    "\n\t\tINSERT INTO users (username, password, email)\n\t\tVALUES ($1, $2, $3)"
    "\n\t\tRETURNING id, created_at\n\t";

}  // namespace store::sql
