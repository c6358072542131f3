import type { TextGroup } from './types';

// Phone navigation and node list
export const nodeTexts = {
  nav_home: ['Home', '首页', '首頁', 'ホーム', 'Start', 'Start', 'Accueil', 'Inicio', 'Início', 'Главная'],
  nav_nodes: ['Nodes', '节点', '節點', 'ノード', 'Nodes', 'Knoten', 'Nœuds', 'Nodos', 'Nós', 'Узлы'],
  nav_shop: ['Shop', '商店', '商店', 'ショップ', 'Winkel', 'Shop', 'Boutique', 'Tienda', 'Loja', 'Магазин'],
  nav_settings: ['Settings', '设置', '設定', '設定', 'Instellingen', 'Einstellungen', 'Paramètres', 'Ajustes', 'Ajustes', 'Настройки'],
  nodes_title: ['Servers', '服务器节点', '伺服器節點', 'サーバー', 'Servers', 'Server', 'Serveurs', 'Servidores', 'Servidores', 'Серверы'],
  search_nodes: ['Search nodes', '搜索节点', '搜尋節點', 'ノードを検索', 'Nodes zoeken', 'Knoten suchen', 'Rechercher des nœuds', 'Buscar nodos', 'Pesquisar nós', 'Поиск узлов'],
  no_servers_found: ['No servers found', '未找到服务器', '找不到伺服器', 'サーバーが見つかりません', 'Geen servers gevonden', 'Keine Server gefunden', 'Aucun serveur trouvé', 'No se encontraron servidores', 'Nenhum servidor encontrado', 'Серверы не найдены'],
  fastest_server: ['Fastest server', '最快服务器', '最快伺服器', '最速サーバー', 'Snelste server', 'Schnellster Server', 'Serveur le plus rapide', 'Servidor más rápido', 'Servidor mais rápido', 'Самый быстрый сервер'],
  auto_select_best: ['Automatically pick the best server', '自动选择最佳服务器', '自動選擇最佳伺服器', '最適なサーバーを自動選択', 'Automatisch de beste server kiezen', 'Automatisch den besten Server wählen', 'Choisir automatiquement le meilleur serveur', 'Elegir automáticamente el mejor servidor', 'Escolher automaticamente o melhor servidor', 'Автоматически выбрать лучший сервер'],
  nodes_available: ['nodes available', '个节点可用', '個節點可用', 'ノード利用可能', 'nodes beschikbaar', 'Knoten verfügbar', 'nœuds disponibles', 'nodos disponibles', 'nós disponíveis', 'узлов доступно'],
  servers: ['servers', '个服务器', '個伺服器', 'サーバー', 'servers', 'Server', 'serveurs', 'servidores', 'servidores', 'серверов'],
} satisfies TextGroup;
