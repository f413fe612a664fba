// Follows the server's event stream with one long poll at a time and rebroadcasts every event
// under its type name. The first answer of the page only sets the starting point.
angular.module('quillmere.core')
    .service('Events', ['$http', '$rootScope', '$timeout', function ($http, $rootScope, $timeout) {
        'use strict';

        var lastID = 0;
        var self = this;

        this.ONLINE = 'UIOnline';
        this.OFFLINE = 'UIOffline';

        function errorFn() {
            $rootScope.$broadcast(self.OFFLINE);
            $timeout(function () {
                $http.get(urlbase + '/events?limit=1').then(successFn, errorFn);
            }, 1000, false);
        }

        function successFn(response) {
            var data = response.data;
            // A poll cut short by a server restart can arrive as a 200 with no body; anything
            // but a list is no answer of the event stream either.
            if (!angular.isArray(data)) {
                errorFn();
                return;
            }
            $rootScope.$broadcast(self.ONLINE);
            if (lastID > 0) {
                data.forEach(function (event) {
                    $rootScope.$broadcast(event.type, event);
                });
            }
            if (data.length > 0) lastID = data[data.length - 1].id;
            $timeout(function () {
                $http.get(urlbase + '/events?since=' + lastID).then(successFn, errorFn);
            }, 500, false);
        }

        this.start = function () {
            $http.get(urlbase + '/events?limit=1').then(successFn, errorFn);
        };
    }]);
