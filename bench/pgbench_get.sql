-- The two statements of one post read: the post by id, then its comments with their authors.
-- Same text as the service sends; only the placeholders are pgbench variables.
\set id random(1, :max_id)
		SELECT id, content, title, user_id, tags, created_at, updated_at, version
		FROM posts
		WHERE id = :id;
    SELECT 
        c.id, c.post_id, c.user_id, c.content, c.created_at, 
        u.id, u.username
    FROM 
        comments c
    JOIN 
        users u ON u.id = c.user_id
    WHERE 
        c.post_id = :id 
    ORDER BY 
        c.created_at DESC
    ;
