-- Rows added to the defog-data sample databases so that more gold queries
-- of the eval question set return rows (the samples are tiny, and most
-- questions name values they do not hold). One INSERT per line, under the
-- database it belongs to; the spelling follows what the gold queries ask
-- for (the dataset's questions and queries are in lower case).
-- domain: geography
INSERT INTO border_info (state_name, border) VALUES ('arizona', 'nevada'), ('arizona', 'utah'), ('arizona', 'new mexico');
INSERT INTO border_info (state_name, border) VALUES ('montana', 'idaho'), ('montana', 'wyoming'), ('montana', 'north dakota');
INSERT INTO city (city_name, population, country_name, state_name) VALUES ('boulder', 108000, 'usa', 'colorado'), ('richmond', 226000, 'usa', 'virginia'), ('norfolk', 238000, 'usa', 'virginia');
-- domain: restaurants
INSERT INTO restaurant (id, name, food_type, city_name, rating) VALUES (101, 'zaytoon', 'arabic', 'mountain view', 4.1), (102, 'al-bustan', 'arabic', 'mountain view', 2.0);
INSERT INTO location (restaurant_id, house_number, street_name, city_name) VALUES (101, 212, 'castro st', 'mountain view'), (102, 48, 'el camino real', 'mountain view');
-- domain: scholar
INSERT INTO venue (venueid, venuename) VALUES (101, 'ACL');
INSERT INTO paper (paperid, title, venueid, year, numciting, numcitedby, journalid) VALUES (101, 'Parsing with Compositional Vector Grammars', 101, 2014, 12, 40, 1), (102, 'Semantic Parsing on Freebase', 101, 2014, 30, 90, 1), (103, 'Sequence to Sequence Learning', 1, 2014, 25, 300, 2);
-- domain: atis
INSERT INTO days (days_code, day_name) VALUES ('SA', 'SATURDAY');
INSERT INTO airline (airline_code, airline_name, note) VALUES ('KW', 'Kiwi International Air Lines', '');
INSERT INTO city (city_code, city_name, state_code, country_name, time_zone_code) VALUES ('BBOS', 'BOSTON', 'MA', 'USA', 'EST');
INSERT INTO ground_service (city_code, airport_code, transport_type, ground_fare) VALUES ('BBOS', 'BOS', 'LIMOUSINE', 30), ('BBOS', 'BOS', 'TAXI', 12), ('BBOS', 'BOS', 'RENTAL CAR', 40);
-- domain: yelp
INSERT INTO business (bid, business_id, name, full_address, city, latitude, longitude, review_count, is_open, rating, state) VALUES (101, 'la101', 'Pasta Lina', '12 Sunset Blvd', 'Los Angeles', '34.09', '-118.36', 40, 1, 4.2, 'CA'), (102, 'la102', 'Trattoria Uno', '5 Vine St', 'Los Angeles', '34.10', '-118.32', 12, 1, 3.9, 'CA');
INSERT INTO category (id, business_id, category_name) VALUES (101, 'la101', 'Italian'), (102, 'la101', 'restaurant'), (103, 'la102', 'Italian'), (104, 'la102', 'restaurant');
-- domain: academic
INSERT INTO conference (cid, homepage, name) VALUES (101, 'www.vldb.org', 'VLDB');
INSERT INTO domain_conference (cid, did) VALUES (101, 3);
