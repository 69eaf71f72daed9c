-- The two statements of one post edit: the post by id (kept for the update), then the update
-- guarded by the version just read. Same text as the service sends; a conflict updates no row.
\set id random(1, :max_id)
\set new_title random(1, 1000000000)
		SELECT id, content, title, user_id, tags, created_at, updated_at, version
		FROM posts
		WHERE id = :id \gset
		UPDATE posts
		SET title = :new_title, content = :content, version = version + 1, updated_at = NOW()
		WHERE id = :id AND version = :version
		RETURNING version, updated_at;
	
